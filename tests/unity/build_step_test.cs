// The package's build step (bindings/unity/Editor/ToolPlacement.cs) on fake built players: the tool
// of the build's architecture lands beside the player's program, replacing an earlier one; other
// targets get nothing; a missing tool is an error line and no file.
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
        foreach (Case c in cases) {
            string player = Path.Combine(work, c.Target.ToString());
            Directory.CreateDirectory(Path.Combine(player, "Game_Data"));
            string program = Path.Combine(player, c.Program);
            File.WriteAllText(program, "the player");
            ToolPlacement.Placement placement = ToolPlacement.Place(c.Target, program, tools);
            string tool = Path.Combine(player, ToolPlacement.ToolName);
            Check(!placement.Failed, c.Target + ": failed: " + placement.Line);
            if (c.Expected == null) {
                Check(placement.Line == null && placement.Copied == null, c.Target + ": a line or a copy: " + placement.Line);
                Check(FilesIn(player).SequenceEqual(new[] { c.Program }), c.Target + ": the player's folder changed");
                continue;
            }
            Check(File.Exists(tool) && File.ReadAllText(tool) == c.Expected, c.Target + ": the tool beside the program is not " + c.Expected);
            Check(placement.Copied == tool, c.Target + ": copied to " + placement.Copied);
            Check(placement.Line != null && placement.Line.Contains(tool) && placement.Line.Contains(Path.Combine(tools, ToolPlacement.ArchitectureFolder(c.Target))),
                  c.Target + ": the log line does not name what it copied: " + placement.Line);
            Check(FilesIn(player).SequenceEqual(new[] { c.Program, ToolPlacement.ToolName }.OrderBy(n => n, StringComparer.Ordinal)),
                  c.Target + ": the player's folder holds more than the program and the tool");

            // A build into the same folder replaces the tool an earlier build put there.
            File.WriteAllText(tool, "an earlier tool");
            placement = ToolPlacement.Place(c.Target, program, tools);
            Check(!placement.Failed && File.ReadAllText(tool) == c.Expected, c.Target + ": the earlier tool was not replaced");
        }

        // A package without its tools (not installed from the tarball): an error line, nothing copied.
        string bare = Path.Combine(work, "bare");
        Directory.CreateDirectory(bare);
        File.WriteAllText(Path.Combine(bare, "Game.exe"), "the player");
        ToolPlacement.Placement missing = ToolPlacement.Place(BuildTarget.StandaloneWindows64, Path.Combine(bare, "Game.exe"),
                                                              Path.Combine(work, "no package", ToolPlacement.ToolsFolderName));
        Check(missing.Failed && missing.Copied == null && missing.Line != null && missing.Line.Contains("no x86_64 tool"),
              "a missing tool: " + missing.Line);
        Check(FilesIn(bare).SequenceEqual(new[] { "Game.exe" }), "a missing tool: the player's folder changed");

        Console.WriteLine(failures == 0 ? "build step: all cases passed" : "build step: " + failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
