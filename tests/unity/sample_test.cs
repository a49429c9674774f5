// The sample (bindings/unity/Samples~/GameStamp) under mono, against the native shared library.
// Its component first, driven as Unity drives it (OnEnable, Start, the quit event, OnDisable): under
// mono the running program is mono itself, no program of a game. Then its logic, with the game's
// program handed in. Compiled once as for a Windows player and once as for the Windows editor,
// where the stand-in's Application.isEditor is true and no call may load the library.
//   mono sample_test.exe FOLDER STAMP
// FOLDER holds stamped.exe, which the real tool stamped with STAMP, and plain.exe, never stamped.
using System;
using System.IO;
using System.Reflection;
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

    static bool LibraryLoaded()
    {
        return File.ReadAllText("/proc/self/maps").Contains("libqel_icon_stamp");
    }

    // What the component logs while `action` runs (the stand-in's Debug.Log writes to the console).
    static string Logged(Action action)
    {
        TextWriter console = Console.Out;
        StringWriter log = new StringWriter();
        Console.SetOut(log);
        try {
            action();
        } finally {
            Console.SetOut(console);
        }
        return log.ToString();
    }

    static void Message(GameStamp component, string name)
    {
        MethodInfo method = typeof(GameStamp).GetMethod(name, BindingFlags.Instance | BindingFlags.NonPublic);
        Check(method != null, "GameStamp has no " + name);
        if (method != null) method.Invoke(component, null);
    }

    // As Unity raises the quit event, once a quit is sure.
    static void Quit()
    {
        typeof(UnityEngine.Application).GetMethod("Internal_ApplicationQuit", BindingFlags.Static | BindingFlags.NonPublic)
            .Invoke(null, null);
    }

    static void Component(bool editorBuild, string editorLine)
    {
        Check(typeof(GameStamp).GetMethod("OnApplicationQuit", BindingFlags.Instance | BindingFlags.NonPublic |
                                          BindingFlags.Public) == null,
              "GameStamp stamps in OnApplicationQuit, which comes before a quit that is cancelled");
        GameStamp component = new GameStamp();
        string started = Logged(() => { Message(component, "OnEnable"); Message(component, "Start"); });
        // Off Windows the library's own path is mono's program, which carries no stamp.
        string expected = editorBuild ? editorLine : "qel_icon_stamp: no stamp yet";
        Check(started.Trim() == expected, "the component's start logged \"" + started.Trim() + "\", not \"" + expected + "\"");
        string quit = Logged(Quit).Trim();
        expected = "qel_icon_stamp: not started: " + (editorBuild ? QelIconStamp.InEditorReason : OnlyOnWindows);
        Check(quit == expected, "the component at quit logged \"" + quit + "\", not \"" + expected + "\"");
        // Disabled (or destroyed), it no longer answers the quit event.
        Message(component, "OnDisable");
        quit = Logged(Quit);
        Check(quit == "", "the disabled component at quit logged \"" + quit.Trim() + "\"");
        if (editorBuild)
            Check(!LibraryLoaded(), "the component loaded the library in the editor");
    }

    static int Main(string[] args)
    {
        string folder = args[0], stamp = args[1];
        string stamped = Path.Combine(folder, "stamped.exe"), plain = Path.Combine(folder, "plain.exe");
        bool editorBuild = QelIconStamp.InEditor;
        const string editorLine = "qel_icon_stamp: played in the editor, whose program carries no stamp of the game's";
        Check(UnityEngine.Application.isEditor == editorBuild, "the stand-in's Application.isEditor is not the build's");
        Component(editorBuild, editorLine);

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
        if (editorBuild)
            Check(!LibraryLoaded(), "the sample loaded the library in the editor");

        Console.WriteLine((editorBuild ? "sample (editor build): " : "sample (player build): ") +
                          (failures == 0 ? "all cases passed" : failures + " failed"));
        return failures == 0 ? 0 : 1;
    }
}
