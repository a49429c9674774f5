// Which tool and DLL a player build takes from the package, the check before the build that they
// are there, and the copy of the tool beside the built player's program. Kept apart from the build
// callbacks so that it runs on a folder without the Editor.
using System;
using System.Collections.Generic;
using System.IO;
using UnityEditor;

namespace Qel.IconStamp.Editor
{
    public static class ToolPlacement
    {
        public const string ToolName = "qel_icon_stamp.exe";
        public const string LibraryName = "qel_icon_stamp.dll";

        // The tools' folder in the package. Unity imports nothing in a folder whose name ends in '~',
        // so the programs there reach no build but through the copy below.
        public const string ToolsFolderName = "Tools~";

        // The DLLs' folder in the package, one folder per architecture below it.
        public const string PluginsFolderName = "Runtime/Plugins";

        // The architecture folder (under Tools~ and Runtime/Plugins) of a player build, or null for a
        // target that gets no tool (every target but Windows players). arm64: the build makes an
        // ARM64 Windows player (a StandaloneWindows64 build with the ARM64 architecture, on Unity
        // versions that have one), for which the package has neither DLL nor tool.
        public static string ArchitectureFolder(BuildTarget target, bool arm64)
        {
            switch (target) {
            case BuildTarget.StandaloneWindows64: return arm64 ? "ARM64" : "x86_64";
            case BuildTarget.StandaloneWindows: return "x86";
            default: return null;
            }
        }

        // What a build of `target` needs from the package in `packageFolder` and does not find
        // there, as the line that fails the build; null when it finds everything, or needs nothing.
        // packageFolder null: the package's folder is not known, so nothing can be found.
        public static string MissingForBuild(BuildTarget target, bool arm64, string packageFolder)
        {
            string architecture = ArchitectureFolder(target, arm64);
            if (architecture == null) return null;
            string build = target + (arm64 ? " (ARM64)" : "") + " build";
            if (packageFolder == null)
                return "qel_icon_stamp: the package's folder was not found, so the " + build + " would have " +
                       "neither its " + LibraryName + " nor the tool: install the package from its release tarball";
            List<string> missing = new List<string>();
            foreach (string file in new[] { PluginsFolderName + "/" + architecture + "/" + LibraryName,
                                            ToolsFolderName + "/" + architecture + "/" + ToolName }) {
                if (!File.Exists(Path.Combine(packageFolder, file.Replace('/', Path.DirectorySeparatorChar))))
                    missing.Add(file);
            }
            if (missing.Count == 0) return null;
            string what = string.Join(" and ", missing.ToArray());
            if (arm64)
                return "qel_icon_stamp: the package has no ARM64 DLL or tool (" + what + "), so an ARM64 player " +
                       "could not stamp itself: build the Windows player for x64 or x86";
            return "qel_icon_stamp: the " + build + " needs " + what + " from the package in " + packageFolder +
                   ", which it does not hold: install the package from its release tarball, which holds the " +
                   "DLLs and the tools";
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
        public static Placement Place(BuildTarget target, bool arm64, string playerProgram, string toolsFolder)
        {
            Placement placement = new Placement();
            string architecture = ArchitectureFolder(target, arm64);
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
