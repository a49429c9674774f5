// A .NET or Unity game's side of qel_icon_stamp: at start it shows the stamp its own program
// carries; at exit it makes the one call. Compile it with the binding, QelIconStamp.cs:
//
//   mcs -out:StampGame.exe StampGame.cs QelIconStamp.cs      (or: csc, or a project of its own)
//
// and put the native library where the runtime finds it: qel_icon_stamp.dll beside the program on
// Windows, libqel_icon_stamp.so on the library path (LD_LIBRARY_PATH) or beside the program on
// Linux. The tool, qel_icon_stamp.exe, and the icon go beside the game's program. Off Windows, and
// without the native library, every call answers and none throws: the tool is not started.
using System;

static class StampGame
{
    static int Main()
    {
        // At start: the stamp this program carries (Windows only; null elsewhere or before the first stamp).
        Console.WriteLine("stamp: " + (QelIconStamp.ReadOwn() ?? "none yet"));

        // ... the game runs ...

        // At exit: relative paths are taken from the program's folder.
        string stamp = QelIconStamp.Text("dev", "blue");
        string why;
        ulong error;
        QelIconStamp.AtExitResult result = QelIconStamp.StampAtExit("sample.ico", stamp, "qel_icon_stamp.log",
                                                                     out why, out error);
        if (result == QelIconStamp.AtExitResult.Started)
            Console.WriteLine("at exit: the tool was started");
        else if (result == QelIconStamp.AtExitResult.NotStarted)
            Console.WriteLine("at exit: not started: " + why);
        else
            Console.WriteLine("at exit: the tool could not start: " + why + " (error " + error + ")");
        return 0;
    }
}
