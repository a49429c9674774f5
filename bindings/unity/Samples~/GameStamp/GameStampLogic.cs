// What the GameStamp component does, without Unity: the line it shows at start and the one call at
// exit. The game's own program comes in from outside (QelIconStamp.OwnPath() in the game), so that
// a test can hand it a program of its own.
namespace Qel.IconStamp.Sample
{
    public sealed class GameStampLogic
    {
        readonly string program;
        readonly bool inEditor;

        // program: the game's own program file, or null when the library could not tell it.
        // inEditor: the game runs in the Unity editor (Application.isEditor), whose program is the
        // editor's and must never be stamped.
        public GameStampLogic(string program, bool inEditor)
        {
            this.program = program;
            this.inEditor = inEditor;
        }

        // The line shown at start: the stamp the game's program carries.
        public string StampLine()
        {
            if (inEditor || QelIconStamp.InEditor)
                return "qel_icon_stamp: played in the editor, whose program carries no stamp of the game's";
            if (program == null)
                return "qel_icon_stamp: the game's own program was not found";
            string stamp = QelIconStamp.ReadFile(program);
            return stamp == null ? "qel_icon_stamp: no stamp yet" : "qel_icon_stamp: stamp \"" + stamp + "\"";
        }

        // At quit: starts the tool on the game's own program with the icon and the stamp text, never
        // in the editor. A relative ico or log path is taken from the program's folder.
        public QelIconStamp.AtExitResult AtExit(string ico, string stamp, string log, out string why, out ulong error)
        {
            why = null;
            error = 0;
            if (inEditor || QelIconStamp.InEditor) {
                why = QelIconStamp.InEditorReason;
                return QelIconStamp.AtExitResult.NotStarted;
            }
            if (stamp == null) {
                why = "no stamp text: the game's version and disc do not make one";
                return QelIconStamp.AtExitResult.NotStarted;
            }
            return QelIconStamp.StampAtExit(ico, stamp, log, out why, out error);
        }

        // The log line for what AtExit answered.
        public static string Describe(QelIconStamp.AtExitResult result, string why, ulong error)
        {
            switch (result) {
            case QelIconStamp.AtExitResult.Started: return "qel_icon_stamp: the tool was started";
            case QelIconStamp.AtExitResult.Failed: return "qel_icon_stamp: the tool did not start: " + why + " (error " + error + ")";
            default: return "qel_icon_stamp: not started: " + why;
            }
        }
    }
}
