// Add to a GameObject of a scene that stays loaded. At start it shows the stamp the game's program
// carries; at quit it starts the tool with one call, which gives the program the icon and the stamp
// text "<version> <disc>" once the game has exited. In the editor it shows and stamps nothing.
using System.IO;
using UnityEngine;

namespace Qel.IconStamp.Sample
{
    public sealed class GameStamp : MonoBehaviour
    {
        // The icon, in Assets/StreamingAssets/, which Unity copies into the built game unchanged. The
        // menu item Tools > qel_icon_stamp > Put the Sample Icon into StreamingAssets puts the
        // sample's winter.ico there.
        public string iconFile = "winter.ico";
        // The stamp text's second word: a release's name. The first is the game's version.
        public string disc = "winter";
        // The tool's log; a relative path lies beside the game's program.
        public string logFile = "icon_stamp.log";

        GameStampLogic logic;
        string shown;

        // Application.quitting comes once the game really quits. OnApplicationQuit is too early: it
        // comes before a quit that a handler of Application.wantsToQuit then cancels.
        void OnEnable()
        {
            Application.quitting += StampAtQuit;
        }

        void OnDisable()
        {
            Application.quitting -= StampAtQuit;
        }

        void Start()
        {
            // The editor first: asked for the program there, the library would be loaded into the
            // editor, which keeps a native library until it exits, so that the package could not be
            // updated or removed. The game's program comes from the library, not from
            // Process.MainModule, which IL2CPP players lack.
            bool inEditor = Application.isEditor;
            logic = new GameStampLogic(inEditor ? null : QelIconStamp.OwnPath(), inEditor);
            shown = logic.StampLine();
            Debug.Log(shown);
        }

        void OnGUI()
        {
            if (shown != null) GUI.Label(new Rect(10, 10, 640, 24), shown);
        }

        void StampAtQuit()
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
