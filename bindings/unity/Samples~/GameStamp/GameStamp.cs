// Add to a GameObject of a scene that stays loaded. At start it shows the stamp the game's program
// carries; at quit it starts the tool with one call, which gives the program the icon and the stamp
// text "<version> <disc>" once the game has exited. In the editor it shows and stamps nothing.
using System.IO;
using UnityEngine;

namespace Qel.IconStamp.Sample
{
    public sealed class GameStamp : MonoBehaviour
    {
        // The icon, in Assets/StreamingAssets/, which Unity copies into the built game unchanged.
        public string iconFile = "winter.ico";
        // The stamp text's second word: a release's name. The first is the game's version.
        public string disc = "winter";
        // The tool's log; a relative path lies beside the game's program.
        public string logFile = "icon_stamp.log";

        GameStampLogic logic;
        string shown;

        void Start()
        {
            // The game's program from the library: IL2CPP players have no Process.MainModule.
            logic = new GameStampLogic(QelIconStamp.OwnPath(), Application.isEditor);
            shown = logic.StampLine();
            Debug.Log(shown);
        }

        void OnGUI()
        {
            if (shown != null) GUI.Label(new Rect(10, 10, 640, 24), shown);
        }

        void OnApplicationQuit()
        {
            if (logic == null) return;
            string why;
            ulong error;
            QelIconStamp.AtExitResult result =
                logic.AtExit(Path.Combine(Application.streamingAssetsPath, iconFile),
                             QelIconStamp.Text(Application.version, disc), logFile, out why, out error);
            Debug.Log(GameStampLogic.Describe(result, why, error));
        }
    }
}
