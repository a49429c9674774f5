// The C# binding against the native library: every call the library has, through the safe wrappers
// and as declared, with non-ASCII text both ways, buffers one byte too small, and each
// out-parameter on every result.
//
//   mono binding_test.exe FIXTURE
//   mono binding_test.exe --without-library
//
// FIXTURE (UTF-8, one item a line): the folder of the programs, logs and icons that
// run_binding_test.cmake made there, the stamp the tool wrote into stamped.exe, the stamp the tool
// refused in stamp.log, and the library's version. Built with UNITY_EDITOR defined, the program
// checks the wrapper's editor case instead of the calls that stamp. With --without-library, run
// where no native library is found, it checks that every wrapper answers and none throws.
using System;
using System.IO;
using System.Text;

static class BindingTest
{
    static int failures;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        failures++;
        Console.Error.WriteLine("binding_test: FAILED: " + what);
    }

    static void Same(string want, string got, string what)
    {
        Check(want == got, what + ": want " + Show(want) + ", got " + Show(got));
    }

    static string Show(string text)
    {
        return text == null ? "null" : "\"" + text + "\"";
    }

    static byte[] Bytes(string text)
    {
        return Encoding.UTF8.GetBytes(text);
    }

    // A buffer of `size` bytes that holds no zero byte, so that an emptied buffer shows.
    static byte[] Dirty(int size)
    {
        byte[] buffer = new byte[size];
        for (int i = 0; i < size; i++) buffer[i] = 0xFF;
        return buffer;
    }

    static UIntPtr Size(int n)
    {
        return new UIntPtr((uint)n);
    }

    static int Main(string[] args)
    {
        if (args.Length != 1) {
            Console.Error.WriteLine("usage: binding_test.exe FIXTURE | --without-library");
            return 2;
        }
        if (args[0] == "--without-library") {
            WithoutLibrary();
            return Finish();
        }
        string[] fixture = File.ReadAllLines(args[0], Encoding.UTF8);
        string folder = fixture[0], stamp = fixture[1], refused = fixture[2], version = fixture[3];
        string plain = Path.Combine(folder, "plain.exe");
        string stamped = Path.Combine(folder, "stamped.exe");
        string log = Path.Combine(folder, "stamp.log");
        Check(File.Exists(stamped) && File.Exists(log), "the fixture is missing in " + folder);
#if UNITY_EDITOR
        // First, while the library is not loaded yet.
        RunningProgramInEditor(plain, stamp, log);
#endif

        Same(version, QelIconStamp.Version(), "Version");
        string[] parts = version.Split('.');
        int number = int.Parse(parts[0]) * 10000 + int.Parse(parts[1]) * 100 + int.Parse(parts[2]);
        Check(QelIconStamp.VersionNumber() == number, "VersionNumber: " + QelIconStamp.VersionNumber() + ", not " + number);
        Texts();
        ReadBack();
        Quoting();
        Refusals(log, stamp, refused, folder);
        ReadFile(plain, stamped, stamp, folder);
#if UNITY_EDITOR
        Editor(plain, stamp, log);
#else
        ShouldRun(plain, stamped, stamp, refused, log, folder);
        WindowsOnly(plain, stamp, log);
        AtExit();
#endif
        return Finish();
    }

    static int Finish()
    {
        if (failures != 0) {
            Console.Error.WriteLine("binding_test: " + failures + " checks failed");
            return 1;
        }
        Console.WriteLine("binding_test: all checks passed" + (QelIconStamp.InEditor ? " (editor build)" : ""));
        return 0;
    }

    // No native library: every wrapper answers as when the tool cannot run, and the stamp text is
    // still composed.
    static void WithoutLibrary()
    {
        string missing = QelIconStamp.NativeMissingReason;
        Same(null, QelIconStamp.Version(), "Version without the library");
        Check(QelIconStamp.VersionNumber() == 0, "VersionNumber without the library");
        Same("dev blue", QelIconStamp.Text(null, "blue"), "Text without the library");
        Same("Jörg Straße 游戏", QelIconStamp.Text("Jörg", "Straße 游戏"), "Text of non-ASCII without the library");
        string why;
        Check(!QelIconStamp.ShouldRun("game.exe", "dev blue", "stamp.log", out why), "ShouldRun without the library");
        Same(QelIconStamp.InEditor ? QelIconStamp.InEditorReason : missing, why, "ShouldRun's reason without the library");
        ulong error = 1;
        Check(QelIconStamp.StampAtExit("game.ico", "dev blue", "stamp.log", out why, out error) ==
              QelIconStamp.AtExitResult.NotStarted && error == 0, "StampAtExit without the library");
        Same(QelIconStamp.InEditor ? QelIconStamp.InEditorReason : missing, why, "StampAtExit's reason without the library");
        Same(null, QelIconStamp.OwnPath(), "OwnPath without the library");
        Same(null, QelIconStamp.ReadFile("game.exe"), "ReadFile without the library");
        Check(QelIconStamp.RefusedInLog("stamp.log", "dev blue") == QelIconStamp.LogRefusal.NotRefused,
              "RefusedInLog without the library");
        Check(!QelIconStamp.Refused("qel_icon_stamp: refused stamp \"x\": the icon file is not usable", "x"),
              "Refused without the library");
        Same(null, QelIconStamp.Read(Bytes("dev blue")), "Read without the library");
        Same(null, QelIconStamp.Quote("", "a b"), "Quote without the library");
        Same(null, QelIconStamp.ReadOwn(), "ReadOwn without the library");
        Same(null, QelIconStamp.ToolPath(), "ToolPath without the library");
        uint launchError = 1;
        Check(QelIconStamp.Launch("qel_icon_stamp.exe", "game.exe", "game.ico", "dev blue", "stamp.log", out launchError) ==
              QelIconStamp.LaunchResult.NotStarted && launchError == 0, "Launch without the library");
    }

    static void Texts()
    {
        string[,] cases = {
            {"Jörg", "Straße 游戏", "Jörg Straße 游戏"},
            {null, "Straße", "dev Straße"},
            {"", "x", "dev x"},
            {"a", "", null},
            {"a", null, null},
            {new string('é', 127), "x", null},  // 254 bytes, a blank and x: 256 with the zero
            {new string('é', 126), "xy", "" + new string('é', 126) + " xy"},
        };
        for (int i = 0; i < cases.GetLength(0); i++)
            Same(cases[i, 2], QelIconStamp.Text(cases[i, 0], cases[i, 1]), "Text case " + i);

        // Text composes without the library: it gives what the library composes from the same texts
        // in UTF-8, also for a zero character (the end of the text) and a lone surrogate (U+FFFD).
        string[,] same = {
            {"Jörg", "Straße"}, {null, "x"}, {"a\0b", "c"}, {"a", "b\0c"}, {"a", "\0"}, {"\ud800x", "y"},
            {"a", "\udc00"}, {new string('é', 126), "xy"}, {new string('é', 127), "x"}, {"", ""},
        };
        for (int i = 0; i < same.GetLength(0); i++) {
            byte[] composed = new byte[QelIconStamp.TextSize];
            int r = QelIconStamp.Native.qel_icon_stamp_text(composed, Size(composed.Length), QelIconStamp.Utf8(same[i, 0]),
                                                           QelIconStamp.Utf8(same[i, 1]));
            Same(r == 0 ? QelIconStamp.FromBuffer(composed) : null, QelIconStamp.Text(same[i, 0], same[i, 1]),
                 "Text as the library composes it, case " + i);
        }

        // "Jörg 游戏" takes 12 bytes: 12 is one too few, out emptied; 13 hold it.
        byte[] output = Dirty(12);
        Check(QelIconStamp.Native.qel_icon_stamp_text(output, Size(12), Bytes("Jörg\0"), Bytes("游戏\0")) == -1,
              "text into 12 bytes fails");
        Check(output[0] == 0, "text into 12 bytes empties the buffer");
        output = Dirty(13);
        Check(QelIconStamp.Native.qel_icon_stamp_text(output, Size(13), Bytes("Jörg\0"), Bytes("游戏\0")) == 0,
              "text into 13 bytes");
        Same("Jörg 游戏", QelIconStamp.FromBuffer(output), "text into 13 bytes");
    }

    static void ReadBack()
    {
        Same("Jörg 游戏", QelIconStamp.Read(Bytes("Jörg 游戏\r\nrest")), "Read stops at the line break");
        Same("", QelIconStamp.Read(new byte[] {0, 65}), "Read of a leading zero");
        Same(null, QelIconStamp.Read(new byte[0]), "Read of no bytes");
        Same(null, QelIconStamp.Read(null), "Read of null");

        // "Jörg" is 5 bytes without a stop: 5 bytes of room fail and empty the buffer, 6 hold it.
        byte[] data = Bytes("Jörg");
        byte[] output = Dirty(5);
        Check(QelIconStamp.Native.qel_icon_stamp_read(output, Size(5), data, Size(data.Length)) == -1, "read into 5 bytes fails");
        Check(output[0] == 0, "read into 5 bytes empties the buffer");
        output = Dirty(6);
        Check(QelIconStamp.Native.qel_icon_stamp_read(output, Size(6), data, Size(data.Length)) == 0, "read into 6 bytes");
        Same("Jörg", QelIconStamp.FromBuffer(output), "read into 6 bytes");
    }

    static void Quoting()
    {
        Same("\"Spiele Jörg\\\\\"", QelIconStamp.Quote("", "Spiele Jörg\\"), "Quote of a folder ending in a backslash");
        Same("\"a\" \"游 \\\"x\\\"\"", QelIconStamp.Quote("\"a\"", "游 \"x\""), "Quote after an argument");
        Same("\"\"", QelIconStamp.Quote(null, ""), "Quote of the empty argument");
        Same(null, QelIconStamp.Quote("", null), "Quote of null");
        Same(null, QelIconStamp.Quote("", new string('x', QelIconStamp.CommandLineSize)), "Quote past the limit");

        // "ö" quoted takes 4 bytes and the zero: 4 bytes of room fail and leave `used` 0, 5 hold it.
        byte[] arg = Bytes("ö\0");
        byte[] output = Dirty(4);
        UIntPtr used = UIntPtr.Zero;
        Check(QelIconStamp.Native.qel_icon_stamp_quote(output, Size(4), ref used, arg) == -1, "quote into 4 bytes fails");
        Check(output[0] == 0 && used == UIntPtr.Zero, "quote into 4 bytes leaves the empty command line");
        output = Dirty(5);
        Check(QelIconStamp.Native.qel_icon_stamp_quote(output, Size(5), ref used, arg) == 0, "quote into 5 bytes");
        Check(used == Size(4), "quote into 5 bytes: used " + used);
        Same("\"ö\"", QelIconStamp.FromBuffer(output), "quote into 5 bytes");

        // After the 4 bytes, a blank and "ö" quoted need 9 bytes and the zero.
        byte[] line = Dirty(9);
        Array.Copy(output, line, 5);
        Check(QelIconStamp.Native.qel_icon_stamp_quote(line, Size(9), ref used, arg) == -1, "second quote into 9 bytes fails");
        Check(used == Size(4) && line[4] == 0, "second quote into 9 bytes cuts back to the old 4 bytes");
        Same("\"ö\"", QelIconStamp.FromBuffer(line), "second quote into 9 bytes");
        byte[] room = Dirty(10);
        Array.Copy(output, room, 5);
        Check(QelIconStamp.Native.qel_icon_stamp_quote(room, Size(10), ref used, arg) == 0, "second quote into 10 bytes");
        Check(used == Size(9), "second quote into 10 bytes: used " + used);
        Same("\"ö\" \"ö\"", QelIconStamp.FromBuffer(room), "second quote into 10 bytes");
    }

    static void Refusals(string log, string stamp, string refused, string folder)
    {
        string refusal = null, success = null;
        foreach (string line in File.ReadAllLines(log, Encoding.UTF8)) {
            if (line.Contains("refused stamp")) refusal = line;
            if (line.Contains(": stamped: ")) success = line;
        }
        Check(refusal != null && success != null, "the tool's log holds a refusal and a success: " + log);
        Check(QelIconStamp.Refused(refusal, refused), "Refused: the refusal line refuses its stamp");
        Check(!QelIconStamp.Refused(refusal, stamp), "Refused: the refusal line does not refuse another stamp");
        Check(!QelIconStamp.Refused(success, stamp), "Refused: the success line refuses nothing");
        Check(!QelIconStamp.Refused(null, refused), "Refused: no line");

        Check(QelIconStamp.RefusedInLog(log, refused) == QelIconStamp.LogRefusal.Refused, "RefusedInLog: refused");
        Check(QelIconStamp.RefusedInLog(log, stamp) == QelIconStamp.LogRefusal.NotRefused, "RefusedInLog: another stamp");
        Check(QelIconStamp.RefusedInLog(Path.Combine(folder, "no such.log"), refused) == QelIconStamp.LogRefusal.NotRefused,
              "RefusedInLog: no log yet");
        Check(QelIconStamp.RefusedInLog(folder, refused) == QelIconStamp.LogRefusal.Unreadable,
              "RefusedInLog: a folder is a log that cannot be read");
    }

    static void ReadFile(string plain, string stamped, string stamp, string folder)
    {
        Same(stamp, QelIconStamp.ReadFile(stamped), "ReadFile of the stamped program");
        Same(null, QelIconStamp.ReadFile(plain), "ReadFile of a program without a stamp");
        Same(null, QelIconStamp.ReadFile(Path.Combine(folder, "no such.exe")), "ReadFile of no file");
        Same(null, QelIconStamp.ReadFile(null), "ReadFile of null");

        // The stamp's bytes alone are one too few for it and its zero.
        int n = Encoding.UTF8.GetByteCount(stamp);
        byte[] path = Bytes(stamped + "\0");
        byte[] output = Dirty(n);
        Check(QelIconStamp.Native.qel_icon_stamp_read_file(output, Size(n), path) == -1, "read_file into the stamp's length fails");
        Check(output[0] == 0, "read_file into the stamp's length empties the buffer");
        output = Dirty(n + 1);
        Check(QelIconStamp.Native.qel_icon_stamp_read_file(output, Size(n + 1), path) == 0, "read_file with room for the zero");
        Same(stamp, QelIconStamp.FromBuffer(output), "read_file with room for the zero");
    }

#if UNITY_EDITOR
    // The calls about the running program answer in the editor without loading the library: the
    // editor would keep it loaded until it exits, and the package could not be updated.
    static void RunningProgramInEditor(string plain, string stamp, string log)
    {
        Check(!LibraryLoaded(), "the library is loaded before any call");
        Same(null, QelIconStamp.OwnPath(), "OwnPath in the editor");
        Same(null, QelIconStamp.ReadOwn(), "ReadOwn in the editor");
        Same(null, QelIconStamp.ToolPath(), "ToolPath in the editor");
        string why;
        ulong atExitError = 1;
        Check(QelIconStamp.StampAtExit("winter.ico", stamp, log, out why, out atExitError) ==
              QelIconStamp.AtExitResult.NotStarted && atExitError == 0, "StampAtExit in the editor");
        Check(!QelIconStamp.ShouldRun(plain, stamp, log, out why), "ShouldRun in the editor");
        uint error = 1;
        Check(QelIconStamp.Launch("qel_icon_stamp.exe", plain, "winter.ico", stamp, log, out error) ==
              QelIconStamp.LaunchResult.NotStarted, "Launch in the editor");
        Check(!LibraryLoaded(), "a call about the running program loaded the library in the editor");
    }

    static bool LibraryLoaded()
    {
        return File.ReadAllText("/proc/self/maps").Contains("libqel_icon_stamp");
    }

    // In the editor the running program is the editor's: nothing is stamped, whatever the files say.
    static void Editor(string plain, string stamp, string log)
    {
        Check(QelIconStamp.InEditor, "InEditor in an editor build");
        string why;
        Check(!QelIconStamp.ShouldRun(plain, stamp, log, out why), "ShouldRun in the editor");
        Same(QelIconStamp.InEditorReason, why, "ShouldRun's reason in the editor");
        ulong atExitError = 1;
        Check(QelIconStamp.StampAtExit("winter.ico", stamp, log, out why, out atExitError) ==
              QelIconStamp.AtExitResult.NotStarted && atExitError == 0, "StampAtExit in the editor");
        Same(QelIconStamp.InEditorReason, why, "StampAtExit's reason in the editor");
        uint error = 1;
        Check(QelIconStamp.Launch("qel_icon_stamp.exe", plain, "winter.ico", stamp, log, out error) ==
              QelIconStamp.LaunchResult.NotStarted && error == 0, "Launch in the editor");
        IntPtr reason;
        Check(QelIconStamp.Native.qel_icon_stamp_should_run(Bytes(plain + "\0"), Bytes(stamp + "\0"), null, out reason) == 1,
              "the library itself would run the tool on the plain program");
    }
#else
    static void ShouldRun(string plain, string stamped, string stamp, string refused, string log, string folder)
    {
        // program, stamp, log, the reason (null: the tool can do something)
        string[,] cases = {
            {plain, stamp, log, null},
            {plain, stamp, null, null},
            {stamped, "other " + stamp, log, null},
            {stamped, stamp, log, "the program already carries this stamp"},
            {plain, refused, log, "the log shows this stamp refused"},
            {Path.Combine(folder, "no such.exe"), stamp, log, "the program file cannot be read"},
            {Path.Combine(folder, "winter.ico"), stamp, log, "the program file is not a PE program"},
            {plain, "", log, "the stamp text is empty or too long"},
            {plain, new string('ö', 128), log, "the stamp text is empty or too long"},
            {plain, "Jörg\nStraße", log, "the stamp text holds a line break"},
        };
        for (int i = 0; i < cases.GetLength(0); i++) {
            string why = "not set";
            bool run = QelIconStamp.ShouldRun(cases[i, 0], cases[i, 1], cases[i, 2], out why);
            Check(run == (cases[i, 3] == null), "ShouldRun case " + i + ": " + run);
            Same(cases[i, 3], why, "ShouldRun case " + i + "'s reason");

            IntPtr reason = IntPtr.Zero;
            int r = QelIconStamp.Native.qel_icon_stamp_should_run(Bytes(cases[i, 0] + "\0"), Bytes(cases[i, 1] + "\0"),
                                                                 cases[i, 2] == null ? null : Bytes(cases[i, 2] + "\0"), out reason);
            if (cases[i, 3] == null) {
                // The library may leave `why` alone or point it at an empty text.
                Check(r == 1 && (reason == IntPtr.Zero || QelIconStamp.FromStatic(reason) == ""),
                      "should_run case " + i + ": " + r + ", why " + Show(QelIconStamp.FromStatic(reason)));
            } else {
                Check(r == 0, "should_run case " + i + ": " + r);
                Same(cases[i, 3], QelIconStamp.FromStatic(reason), "should_run case " + i + "'s why");
            }

            byte[] text = new byte[QelIconStamp.ReasonSize];
            text[0] = (byte)'x';
            r = QelIconStamp.Native.qel_icon_stamp_should_run_reason(text, Size(text.Length), Bytes(cases[i, 0] + "\0"),
                                                                    Bytes(cases[i, 1] + "\0"),
                                                                    cases[i, 2] == null ? null : Bytes(cases[i, 2] + "\0"));
            Check(r == (cases[i, 3] == null ? 1 : 0), "should_run_reason case " + i + ": " + r);
            Same(cases[i, 3] ?? "", QelIconStamp.FromBuffer(text), "should_run_reason case " + i + "'s reason");
        }

        // A reason cut to a small buffer stays terminated: the answer is the same.
        byte[] small = new byte[8];
        Check(QelIconStamp.Native.qel_icon_stamp_should_run_reason(small, Size(small.Length), Bytes(stamped + "\0"),
                                                                   Bytes(stamp + "\0"), null) == 0,
              "should_run_reason into 8 bytes still answers");
        Same("the pro", QelIconStamp.FromBuffer(small), "should_run_reason into 8 bytes");

        // The reason is the library's own static text: the same pointer each time, read and never freed.
        IntPtr first, second;
        QelIconStamp.Native.qel_icon_stamp_should_run(Bytes(stamped + "\0"), Bytes(stamp + "\0"), null, out first);
        QelIconStamp.Native.qel_icon_stamp_should_run(Bytes(stamped + "\0"), Bytes(stamp + "\0"), null, out second);
        Check(first != IntPtr.Zero && first == second, "should_run hands out one static text");
    }

    // The Windows-only calls: the wrappers do not ask a library that lacks them.
    static void WindowsOnly(string plain, string stamp, string log)
    {
        Check(!QelIconStamp.InEditor, "InEditor outside the editor");
        Same(null, QelIconStamp.ReadOwn(), "ReadOwn off Windows");
        Same(null, QelIconStamp.ToolPath(), "ToolPath off Windows");
        uint error = 1;
        Check(QelIconStamp.Launch("qel_icon_stamp.exe", plain, "winter.ico", stamp, log, out error) ==
              QelIconStamp.LaunchResult.NotStarted && error == 0, "Launch off Windows");
        bool missing = false;
        try {
            QelIconStamp.Native.qel_icon_stamp_tool_path(new byte[QelIconStamp.PathSize], Size(QelIconStamp.PathSize));
        } catch (EntryPointNotFoundException) {
            missing = true;
        }
        Check(missing, "the Linux library has no qel_icon_stamp_tool_path");
    }

    // The one call at exit: off Windows the library answers that it starts no tool; the program's
    // own path is the runtime's program.
    static void AtExit()
    {
        string why = "not set";
        ulong error = 1;
        Check(QelIconStamp.StampAtExit("winter.ico", "dev blue", "stamp.log", out why, out error) ==
              QelIconStamp.AtExitResult.NotStarted, "StampAtExit off Windows");
        Same("the tool is started on Windows only", why, "StampAtExit's reason off Windows");
        Check(error == 0, "StampAtExit's error off Windows: " + error);
        string own = QelIconStamp.OwnPath();
        Check(own != null && File.Exists(own), "OwnPath: " + Show(own));
    }
#endif
}
