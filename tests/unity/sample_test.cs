// The sample's logic (bindings/unity/Samples~/GameStamp/GameStampLogic.cs) under mono, against the
// native shared library: under mono the running program is mono itself, so the game's program is
// handed in. Compiled once against the binding as a player build compiles it and once as the
// editor does (UNITY_EDITOR).
//   mono sample_test.exe FOLDER STAMP
// FOLDER holds stamped.exe, which the real tool stamped with STAMP, and plain.exe, never stamped.
using System;
using System.IO;
using Qel.IconStamp.Sample;

static class SampleTest
{
    const string OnlyOnWindows = "the tool is started on Windows only";

    static int failures;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        failures++;
        Console.Error.WriteLine("FAILED: " + what);
    }

    struct StartCase
    {
        public string Program;
        public bool InEditor;
        public string Expected;     // the line shown, when not compiled for the editor
    }

    struct QuitCase
    {
        public bool InEditor;
        public string Stamp;
        public string ExpectedWhy;  // when not compiled for the editor
    }

    static int Main(string[] args)
    {
        string folder = args[0], stamp = args[1];
        string stamped = Path.Combine(folder, "stamped.exe"), plain = Path.Combine(folder, "plain.exe");
        bool editorBuild = QelIconStamp.InEditor;
        const string editorLine = "qel_icon_stamp: played in the editor, whose program carries no stamp of the game's";

        StartCase[] starts = {
            new StartCase { Program = stamped, InEditor = false, Expected = "qel_icon_stamp: stamp \"" + stamp + "\"" },
            new StartCase { Program = plain, InEditor = false, Expected = "qel_icon_stamp: no stamp yet" },
            new StartCase { Program = null, InEditor = false, Expected = "qel_icon_stamp: the game's own program was not found" },
            new StartCase { Program = stamped, InEditor = true, Expected = editorLine },
        };
        foreach (StartCase c in starts) {
            string expected = editorBuild ? editorLine : c.Expected;
            string shown = new GameStampLogic(c.Program, c.InEditor).StampLine();
            Check(shown == expected, "start (" + c.Program + ", in editor " + c.InEditor + "): shown \"" + shown + "\", not \"" + expected + "\"");
        }

        // The one call at exit, which the Linux library answers with its reason; in the editor the
        // call is never made.
        QuitCase[] quits = {
            new QuitCase { InEditor = false, Stamp = stamp, ExpectedWhy = OnlyOnWindows },
            new QuitCase { InEditor = true, Stamp = stamp, ExpectedWhy = QelIconStamp.InEditorReason },
            new QuitCase { InEditor = false, Stamp = null, ExpectedWhy = "no stamp text: the game's version and disc do not make one" },
        };
        foreach (QuitCase c in quits) {
            string why;
            ulong error;
            string expected = editorBuild ? QelIconStamp.InEditorReason : c.ExpectedWhy;
            QelIconStamp.AtExitResult result = new GameStampLogic(stamped, c.InEditor)
                .AtExit(Path.Combine(folder, "winter.ico"), c.Stamp, "icon_stamp.log", out why, out error);
            Check(result == QelIconStamp.AtExitResult.NotStarted && why == expected && error == 0,
                  "quit (in editor " + c.InEditor + ", stamp " + c.Stamp + "): " + result + ", \"" + why + "\", error " + error +
                  "; expected NotStarted, \"" + expected + "\"");
            Check(GameStampLogic.Describe(result, why, error) == "qel_icon_stamp: not started: " + expected, "the quit's log line");
        }
        Check(!File.Exists(Path.Combine(folder, "icon_stamp.log")), "a log was written beside the program");

        Console.WriteLine((editorBuild ? "sample (editor build): " : "sample (player build): ") +
                          (failures == 0 ? "all cases passed" : failures + " failed"));
        return failures == 0 ? 0 : 1;
    }
}
