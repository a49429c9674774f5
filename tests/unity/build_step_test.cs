// The package's build steps (bindings/unity/Editor/ToolPlacement.cs) on fake packages and built
// players: before a build, a Windows build whose DLL or tool is missing from the package fails (an
// ARM64 one always: the package has neither), other targets pass; after it, the tool of the build's
// architecture lands beside the player's program, replacing an earlier one; other targets get
// nothing; a missing tool is an error line and no file. And the menu item's copy of the sample icon
// (SampleIcon.cs) into a fake project's StreamingAssets.
//   mono build_step_test.exe WORK_FOLDER
using System;
using System.IO;
using System.Linq;
using Qel.IconStamp.Editor;
using UnityEditor;

static class BuildStepTest
{
    static int failures;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        failures++;
        Console.Error.WriteLine("FAILED: " + what);
    }

    static string[] FilesIn(string folder)
    {
        return Directory.GetFiles(folder).Select(Path.GetFileName).OrderBy(n => n, StringComparer.Ordinal).ToArray();
    }

    struct Case
    {
        public BuildTarget Target;
        public bool Arm64;
        public string Program;      // the built player's program, under the case's own folder
        public string Expected;     // the tool's bytes expected beside it, or null for none
    }

    static int Main(string[] args)
    {
        string work = Path.Combine(args[0], "Spiele Jörg 游戏");
        if (Directory.Exists(work)) Directory.Delete(work, true);
        string tools = Path.Combine(work, "package", ToolPlacement.ToolsFolderName);
        Directory.CreateDirectory(Path.Combine(tools, "x86_64"));
        Directory.CreateDirectory(Path.Combine(tools, "x86"));
        File.WriteAllText(Path.Combine(tools, "x86_64", ToolPlacement.ToolName), "the x86_64 tool");
        File.WriteAllText(Path.Combine(tools, "x86", ToolPlacement.ToolName), "the x86 tool");

        Case[] cases = {
            new Case { Target = BuildTarget.StandaloneWindows64, Program = "Game.exe", Expected = "the x86_64 tool" },
            new Case { Target = BuildTarget.StandaloneWindows, Program = "Game.exe", Expected = "the x86 tool" },
            new Case { Target = BuildTarget.StandaloneLinux64, Program = "Game.x86_64", Expected = null },
            new Case { Target = BuildTarget.StandaloneOSX, Program = "Game.app", Expected = null },
        };
        Arm64Setting();
        BeforeBuild(work);
        SampleIconCopy(work);
        foreach (Case c in cases) {
            string player = Path.Combine(work, c.Target.ToString());
            Directory.CreateDirectory(Path.Combine(player, "Game_Data"));
            string program = Path.Combine(player, c.Program);
            File.WriteAllText(program, "the player");
            ToolPlacement.Placement placement = ToolPlacement.Place(c.Target, c.Arm64, program, tools);
            string tool = Path.Combine(player, ToolPlacement.ToolName);
            Check(!placement.Failed, c.Target + ": failed: " + placement.Line);
            if (c.Expected == null) {
                Check(placement.Line == null && placement.Copied == null, c.Target + ": a line or a copy: " + placement.Line);
                Check(FilesIn(player).SequenceEqual(new[] { c.Program }), c.Target + ": the player's folder changed");
                continue;
            }
            Check(File.Exists(tool) && File.ReadAllText(tool) == c.Expected, c.Target + ": the tool beside the program is not " + c.Expected);
            Check(placement.Copied == tool, c.Target + ": copied to " + placement.Copied);
            Check(placement.Line != null && placement.Line.Contains(tool) &&
                  placement.Line.Contains(Path.Combine(tools, ToolPlacement.ArchitectureFolder(c.Target, c.Arm64))),
                  c.Target + ": the log line does not name what it copied: " + placement.Line);
            Check(FilesIn(player).SequenceEqual(new[] { c.Program, ToolPlacement.ToolName }.OrderBy(n => n, StringComparer.Ordinal)),
                  c.Target + ": the player's folder holds more than the program and the tool");

            // A build into the same folder replaces the tool an earlier build put there.
            File.WriteAllText(tool, "an earlier tool");
            placement = ToolPlacement.Place(c.Target, c.Arm64, program, tools);
            Check(!placement.Failed && File.ReadAllText(tool) == c.Expected, c.Target + ": the earlier tool was not replaced");
        }

        // A package without its tools (not installed from the tarball): an error line, nothing copied.
        string bare = Path.Combine(work, "bare");
        Directory.CreateDirectory(bare);
        File.WriteAllText(Path.Combine(bare, "Game.exe"), "the player");
        ToolPlacement.Placement missing = ToolPlacement.Place(BuildTarget.StandaloneWindows64, false,
                                                              Path.Combine(bare, "Game.exe"),
                                                              Path.Combine(work, "no package", ToolPlacement.ToolsFolderName));
        Check(missing.Failed && missing.Copied == null && missing.Line != null && missing.Line.Contains("no x86_64 tool"),
              "a missing tool: " + missing.Line);
        // An ARM64 player gets no x64 tool in its place.
        missing = ToolPlacement.Place(BuildTarget.StandaloneWindows64, true, Path.Combine(bare, "Game.exe"), tools);
        Check(missing.Failed && missing.Copied == null && missing.Line != null && missing.Line.Contains("no ARM64 tool"),
              "an ARM64 player: " + missing.Line);
        Check(FilesIn(bare).SequenceEqual(new[] { "Game.exe" }), "a missing tool: the player's folder changed");

        Console.WriteLine(failures == 0 ? "build step: all cases passed" : "build step: " + failures + " failed");
        return failures == 0 ? 0 : 1;
    }

    // Which builds make an ARM64 player: on Unity 2023.1 and later a Windows x64 build with the ARM64
    // architecture set; before, none.
    static void Arm64Setting()
    {
#if UNITY_2023_1_OR_NEWER
        UnityEditor.WindowsStandalone.UserBuildSettings.architecture = UnityEditor.Build.OSArchitecture.ARM64;
        Check(ToolBesidePlayer.Arm64Player(BuildTarget.StandaloneWindows64), "ARM64 set: the x64 build makes no ARM64 player");
        Check(!ToolBesidePlayer.Arm64Player(BuildTarget.StandaloneWindows), "ARM64 set: the x86 build makes an ARM64 player");
        Check(!ToolBesidePlayer.Arm64Player(BuildTarget.StandaloneLinux64), "ARM64 set: the Linux build makes an ARM64 player");
        UnityEditor.WindowsStandalone.UserBuildSettings.architecture = UnityEditor.Build.OSArchitecture.x64;
#endif
        Check(!ToolBesidePlayer.Arm64Player(BuildTarget.StandaloneWindows64), "x64: the x64 build makes an ARM64 player");
    }

    // A fake package: the DLL and the tool of each architecture listed, as "Runtime/Plugins/x86"...
    static string Package(string work, string name, params string[] files)
    {
        string package = Path.Combine(work, name);
        Directory.CreateDirectory(package);
        foreach (string file in files) {
            string full = Path.Combine(package, file.Replace('/', Path.DirectorySeparatorChar));
            Directory.CreateDirectory(Path.GetDirectoryName(full));
            File.WriteAllText(full, file);
        }
        return package;
    }

    struct BuildCase
    {
        public BuildTarget Target;
        public bool Arm64;
        public string Package;      // null: the package's folder was not found
        public string Failure;      // a text the failure line holds, or null when the build goes on
    }

    static void BeforeBuild(string work)
    {
        const string dll64 = "Runtime/Plugins/x86_64/qel_icon_stamp.dll", tool64 = "Tools~/x86_64/qel_icon_stamp.exe";
        const string dll32 = "Runtime/Plugins/x86/qel_icon_stamp.dll", tool32 = "Tools~/x86/qel_icon_stamp.exe";
        string whole = Package(work, "whole", dll64, tool64, dll32, tool32);
        string noTool64 = Package(work, "no x64 tool", dll64, dll32, tool32);
        string noDll32 = Package(work, "no x86 dll", dll64, tool64, tool32);
        string source = Package(work, "source");
        BuildCase[] cases = {
            new BuildCase { Target = BuildTarget.StandaloneWindows64, Package = whole },
            new BuildCase { Target = BuildTarget.StandaloneWindows, Package = whole },
            new BuildCase { Target = BuildTarget.StandaloneWindows64, Package = noTool64, Failure = tool64 },
            new BuildCase { Target = BuildTarget.StandaloneWindows, Package = noTool64 },
            new BuildCase { Target = BuildTarget.StandaloneWindows, Package = noDll32, Failure = dll32 },
            new BuildCase { Target = BuildTarget.StandaloneWindows64, Package = noDll32 },
            new BuildCase { Target = BuildTarget.StandaloneWindows64, Package = source, Failure = dll64 + " and " + tool64 },
            new BuildCase { Target = BuildTarget.StandaloneWindows64, Arm64 = true, Package = whole,
                            Failure = "no ARM64 DLL or tool (Runtime/Plugins/ARM64/qel_icon_stamp.dll and Tools~/ARM64/" },
            new BuildCase { Target = BuildTarget.StandaloneWindows64, Package = null, Failure = "folder was not found" },
            new BuildCase { Target = BuildTarget.StandaloneLinux64, Package = source },
            new BuildCase { Target = BuildTarget.StandaloneOSX, Package = null },
        };
        foreach (BuildCase c in cases) {
            string what = "before a " + c.Target + (c.Arm64 ? " ARM64" : "") + " build with " +
                          (c.Package == null ? "no package" : Path.GetFileName(c.Package));
            string failure = ToolPlacement.MissingForBuild(c.Target, c.Arm64, c.Package);
            if (c.Failure == null)
                Check(failure == null, what + ": " + failure);
            else
                Check(failure != null && failure.StartsWith("qel_icon_stamp: ") && failure.Contains(c.Failure),
                      what + ": " + (failure ?? "passed"));
        }
    }

    static void SampleIconCopy(string work)
    {
        string package = Package(work, "with icon", SampleIcon.InPackage);
        byte[] icon = File.ReadAllBytes(Path.Combine(package, SampleIcon.InPackage));
        string streamingAssets = Path.Combine(work, "project", "Assets", "StreamingAssets");
        string placed = Path.Combine(streamingAssets, SampleIcon.IconName);

        // Into a project without StreamingAssets: the folder is made, the icon copied.
        SampleIcon.Copy copy = SampleIcon.Put(package, streamingAssets);
        Check(!copy.Failed && copy.Copied == placed && File.Exists(placed) && File.ReadAllBytes(placed).SequenceEqual(icon),
              "the sample icon into a new StreamingAssets: " + copy.Line);
        Check(FilesIn(streamingAssets).SequenceEqual(new[] { SampleIcon.IconName }), "StreamingAssets holds more than the icon");

        // Again: it is there already, and nothing changes.
        copy = SampleIcon.Put(package, streamingAssets);
        Check(!copy.Failed && copy.Copied == null && copy.Line.Contains("already"), "the sample icon again: " + copy.Line);

        // The project's own icon of that name is kept.
        File.WriteAllText(placed, "the project's own winter.ico");
        copy = SampleIcon.Put(package, streamingAssets);
        Check(copy.Failed && copy.Copied == null && File.ReadAllText(placed) == "the project's own winter.ico",
              "another icon of the name: " + copy.Line);

        // No icon in the package, or no package: a failure, nothing written.
        string other = Path.Combine(work, "project", "Other");
        copy = SampleIcon.Put(Package(work, "without icon"), other);
        Check(copy.Failed && copy.Copied == null && !Directory.Exists(other), "a package without the icon: " + copy.Line);
        copy = SampleIcon.Put(null, other);
        Check(copy.Failed && copy.Copied == null && !Directory.Exists(other), "no package: " + copy.Line);
    }
}
