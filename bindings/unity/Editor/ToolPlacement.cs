// Which tool a player build gets, and the copy beside the built player's program. Kept apart from
// the build callback so that it runs on a folder without the Editor.
using System;
using System.IO;
using UnityEditor;

namespace Qel.IconStamp.Editor
{
    public static class ToolPlacement
    {
        public const string ToolName = "qel_icon_stamp.exe";

        // The tools' folder in the package. Unity imports nothing in a folder whose name ends in '~',
        // so the programs there reach no build but through the copy below.
        public const string ToolsFolderName = "Tools~";

        // The folder under Tools~ holding the tool built for the target's architecture, or null for
        // a target that gets no tool (every target but Windows players).
        public static string ArchitectureFolder(BuildTarget target)
        {
            switch (target) {
            case BuildTarget.StandaloneWindows64: return "x86_64";
            case BuildTarget.StandaloneWindows: return "x86";
            default: return null;
            }
        }

        public struct Placement
        {
            public bool Failed;         // the target wants a tool, and it is not in place
            public string Copied;       // the tool's path beside the player's program; null when none
            public string Line;         // the Editor's log line; null for a target that gets no tool
        }

        // Copies the tool for `target` from `toolsFolder` beside `playerProgram`, the program the
        // build wrote (Game.exe: the file that is stamped, and the folder where the game's library
        // looks for the tool). A tool left there by an earlier build is replaced.
        public static Placement Place(BuildTarget target, string playerProgram, string toolsFolder)
        {
            Placement placement = new Placement();
            string architecture = ArchitectureFolder(target);
            if (architecture == null) return placement;

            string source = Path.Combine(Path.Combine(toolsFolder, architecture), ToolName);
            string playerFolder = Path.GetDirectoryName(Path.GetFullPath(playerProgram));
            string destination = Path.Combine(playerFolder, ToolName);
            if (!File.Exists(source)) {
                placement.Failed = true;
                placement.Line = "qel_icon_stamp: no " + architecture + " tool at " + source + " for the " + target +
                                 " build, so " + Path.GetFileName(playerProgram) + " cannot stamp itself: install the " +
                                 "package from its release tarball, which holds the tools";
                return placement;
            }
            try {
                File.Copy(source, destination, true);
            } catch (Exception failure) when (failure is IOException || failure is UnauthorizedAccessException) {
                placement.Failed = true;
                placement.Line = "qel_icon_stamp: could not copy the " + architecture + " tool " + source + " to " +
                                 destination + ": " + failure.Message;
                return placement;
            }
            placement.Copied = destination;
            placement.Line = "qel_icon_stamp: copied the " + architecture + " tool " + source + " to " + destination +
                             ", beside " + Path.GetFileName(playerProgram) + " (" + target + ")";
            return placement;
        }
    }
}
