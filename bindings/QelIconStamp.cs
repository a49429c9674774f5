// qel_icon_stamp for Unity and .NET games: the game's calls of the library, and safe wrappers over
// them that take and give strings, so that a game never handles a pointer.
//
// The native library is qel_icon_stamp.dll on Windows and libqel_icon_stamp.so on Linux; both are
// found under the one name "qel_icon_stamp". Put the tool, qel_icon_stamp.exe, beside the game's
// program. The wrappers never throw for a native library that is not there, or that lacks a call
// (an older one): they answer as when the tool cannot run, with NativeMissingReason; Text needs no
// native library at all.
//
// Under Unity the native calls are compiled only where the package has the library: the Windows
// editor and Windows players. Elsewhere (WebGL, which links every native import statically, and
// other players and editors) the wrappers answer as for a missing library without trying, and the
// raw calls in Native throw DllNotFoundException. Outside Unity (a .NET game) they are always
// compiled.
//
// Every text crosses as UTF-8 ending in a zero byte: inputs as byte arrays, outputs in byte arrays
// the caller owns. The reason texts a call hands out through `why` are static texts of the library
// and come back as IntPtr: a `string` out-parameter would have the runtime free them, and crash.
#if !UNITY_5_3_OR_NEWER || UNITY_EDITOR_WIN || (UNITY_STANDALONE_WIN && !UNITY_EDITOR)
#define QEL_ICON_STAMP_NATIVE
#endif
using System;
using System.Runtime.CompilerServices;
using System.Runtime.InteropServices;
using System.Text;

public static class QelIconStamp
{
    public const string Library = "qel_icon_stamp";

    // Room to reserve, in bytes, terminating zero included.
    public const int TextSize = 256;           // a stamp text: the tool takes 1 to 255 bytes
    public const int ReadSize = 256;           // a stamp read back: any stamp the tool writes
    public const int RefusalSize = 300;        // a refusal head for any stamp the tool takes
    public const int CommandLineSize = 98304;  // the tool's command line at the platform's limit
    public const int PathSize = 98304;         // a path in UTF-8 at the platform's limit
    public const int ReasonSize = 128;         // any reason qel_icon_stamp_should_run_reason gives

    // The calls as the library declares them. Functions that can fail return 0 or -1; an output
    // buffer is emptied (its first byte zero) on -1.
    public static class Native
    {
#if QEL_ICON_STAMP_NATIVE
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern IntPtr qel_icon_stamp_version();

        // major * 10000 + minor * 100 + patch
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_version_number();

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_text(byte[] output, UIntPtr size, byte[] label, byte[] disc);

        // 1, or 0 with `why` pointing at the reason (a static text).
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_should_run(byte[] exePath, byte[] stamp, byte[] logPath, out IntPtr why);

        // The same answer, with the reason in `output` (emptied on 1); for runs that keep failing it
        // names the time of the next try.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_should_run_reason(byte[] output, UIntPtr size, byte[] exePath,
                                                                  byte[] stamp, byte[] logPath);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_read_file(byte[] output, UIntPtr size, byte[] exePath);

        // 1 refused, 0 not (or no log), -1 the log cannot be read.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_refused_in_log(byte[] logPath, byte[] stamp);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_refused(byte[] line, byte[] stamp);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_read(byte[] output, UIntPtr size, byte[] data, UIntPtr n);

        // `used`: the command line's length in bytes before the call; after it only on 0.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_quote(byte[] output, UIntPtr size, ref UIntPtr used, byte[] arg);

        // Windows only: the DLL has these, the Linux library does not.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_read_own(byte[] output, UIntPtr size);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_tool_path(byte[] output, UIntPtr size);

        // 0 started, 1 started inside the game's job, -1 with `error` the system's error code
        // (unsigned long, 32 bits on Windows).
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_launch(byte[] toolPath, byte[] exePath, byte[] icoPath, byte[] stamp,
                                                       byte[] logPath, out uint error);

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_own_path(byte[] output, UIntPtr size);

        // 1 started, 0 not with `why` the reason, -1 failed with `why` and `error`. `error` is an
        // unsigned long: 32 bits on Windows (this declaration), the size of a pointer elsewhere (the
        // next one); `why` is a static text.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        public static extern int qel_icon_stamp_at_exit(byte[] icoPath, byte[] stamp, byte[] logPath, out IntPtr why,
                                                        out uint error);

        [DllImport(Library, EntryPoint = "qel_icon_stamp_at_exit", CallingConvention = CallingConvention.Cdecl,
                   ExactSpelling = true)]
        public static extern int qel_icon_stamp_at_exit_pointer_sized_error(byte[] icoPath, byte[] stamp, byte[] logPath,
                                                                            out IntPtr why, out UIntPtr error);
#else
        // No native library on this platform: the same calls, each answering as a library that is
        // not there does.
        static DllNotFoundException NotHere()
        {
            return new DllNotFoundException("the native library " + Library + " is not built for this platform");
        }

        public static IntPtr qel_icon_stamp_version() { throw NotHere(); }

        public static int qel_icon_stamp_version_number() { throw NotHere(); }

        public static int qel_icon_stamp_text(byte[] output, UIntPtr size, byte[] label, byte[] disc) { throw NotHere(); }

        public static int qel_icon_stamp_should_run(byte[] exePath, byte[] stamp, byte[] logPath, out IntPtr why)
        {
            throw NotHere();
        }

        public static int qel_icon_stamp_should_run_reason(byte[] output, UIntPtr size, byte[] exePath, byte[] stamp,
                                                           byte[] logPath)
        {
            throw NotHere();
        }

        public static int qel_icon_stamp_read_file(byte[] output, UIntPtr size, byte[] exePath) { throw NotHere(); }

        public static int qel_icon_stamp_refused_in_log(byte[] logPath, byte[] stamp) { throw NotHere(); }

        public static int qel_icon_stamp_refused(byte[] line, byte[] stamp) { throw NotHere(); }

        public static int qel_icon_stamp_read(byte[] output, UIntPtr size, byte[] data, UIntPtr n) { throw NotHere(); }

        public static int qel_icon_stamp_quote(byte[] output, UIntPtr size, ref UIntPtr used, byte[] arg) { throw NotHere(); }

        public static int qel_icon_stamp_read_own(byte[] output, UIntPtr size) { throw NotHere(); }

        public static int qel_icon_stamp_tool_path(byte[] output, UIntPtr size) { throw NotHere(); }

        public static int qel_icon_stamp_launch(byte[] toolPath, byte[] exePath, byte[] icoPath, byte[] stamp,
                                                byte[] logPath, out uint error)
        {
            throw NotHere();
        }

        public static int qel_icon_stamp_own_path(byte[] output, UIntPtr size) { throw NotHere(); }

        public static int qel_icon_stamp_at_exit(byte[] icoPath, byte[] stamp, byte[] logPath, out IntPtr why,
                                                 out uint error)
        {
            throw NotHere();
        }

        public static int qel_icon_stamp_at_exit_pointer_sized_error(byte[] icoPath, byte[] stamp, byte[] logPath,
                                                                     out IntPtr why, out UIntPtr error)
        {
            throw NotHere();
        }
#endif
    }

    // ---- for the game -----------------------------------------------------------------------------

    public enum LaunchResult
    {
        NotStarted = -2,        // not asked of the library: not on Windows, or in the Unity editor
        Failed = -1,            // the tool did not start; `error` holds the system's error code
        Started = 0,            // outside the game's job object, or the game is in none
        StartedInsideJob = 1,   // the job forbids breaking away: the tool ends when the job does
    }

    public enum AtExitResult { Failed = -1, NotStarted = 0, Started = 1 }

    public enum LogRefusal
    {
        Unreadable = -1,        // the log exists but cannot be read
        NotRefused = 0,         // no line refuses this stamp, or there is no log yet
        Refused = 1,            // a line refuses this stamp: do not try this icon again
    }

    // A game run in the Unity editor is the editor's program: its path, its folder and its stamp
    // are the editor's, which a stamp must never touch. Unity defines UNITY_EDITOR for scripts
    // compiled for the editor.
#if UNITY_EDITOR
    public static readonly bool InEditor = true;
#else
    public static readonly bool InEditor = false;
#endif

    public const string InEditorReason = "the game runs in the Unity editor, whose program is not the game's";

    // The reason every wrapper gives when the native library is not there or lacks the call.
    public const string NativeMissingReason = "the native library qel_icon_stamp was not found";

    static readonly bool OnWindows = Environment.OSVersion.Platform == PlatformID.Win32NT;

    // Whether this file was compiled with the native calls (see its top). Where it was not, every
    // wrapper answers at once as for a missing library, throwing nothing on the way: a WebGL build
    // may run without exceptions.
#if QEL_ICON_STAMP_NATIVE
    public static readonly bool NativeCompiled = true;
#else
    public static readonly bool NativeCompiled = false;
#endif

    // A native library that cannot be loaded, or that lacks the call (one older than this file).
    static bool NativeMissing(Exception e)
    {
        return e is DllNotFoundException || e is EntryPointNotFoundException;
    }

    // The version of the library the game runs with ("1.4.0"), which may be newer than this file;
    // null without the native library.
    public static string Version()
    {
        if (!NativeCompiled) return null;
        try {
            return FromStatic(Native.qel_icon_stamp_version());
        } catch (Exception e) when (NativeMissing(e)) {
            return null;
        }
    }

    // The same as major * 10000 + minor * 100 + patch (10400), to compare; 0 without the native
    // library.
    public static int VersionNumber()
    {
        if (!NativeCompiled) return 0;
        try {
            return Native.qel_icon_stamp_version_number();
        } catch (Exception e) when (NativeMissing(e)) {
            return 0;
        }
    }

    // The stamp text "<label> <disc>" ("dev" when label is null or empty), or null when disc is
    // missing or the text does not fit; as the library composes it, and without it. A text ends at
    // a zero character, as it does for the library, and a lone surrogate becomes U+FFFD, as it does
    // on its way to the library in UTF-8.
    public static string Text(string label, string disc)
    {
        label = BeforeZero(label);
        disc = BeforeZero(disc);
        if (string.IsNullOrEmpty(disc)) return null;
        byte[] text = Encoding.UTF8.GetBytes((string.IsNullOrEmpty(label) ? "dev" : label) + " " + disc);
        return text.Length < TextSize ? Encoding.UTF8.GetString(text) : null;
    }

    static string BeforeZero(string text)
    {
        int zero = text == null ? -1 : text.IndexOf('\0');
        return zero < 0 ? text : text.Substring(0, zero);
    }

    // Whether starting the tool for `stamp` on the program file `exePath` can do something; when it
    // cannot, `why` says why. logPath may be null. In the Unity editor: false.
    public static bool ShouldRun(string exePath, string stamp, string logPath, out string why)
    {
        why = null;
        if (InEditor) {
            why = InEditorReason;
            return false;
        }
        if (!NativeCompiled) {
            why = NativeMissingReason;
            return false;
        }
        return ShouldRunAsked(exePath, stamp, logPath, out why);
    }

    // The wrappers that answer in the editor leave the library's calls to a method of their own
    // (ShouldRunAsked, ...), compiled only when it runs: Mono loads a native library as it compiles
    // a method that calls into it, whether or not the call is reached.
    [MethodImpl(MethodImplOptions.NoInlining)]
    static bool ShouldRunAsked(string exePath, string stamp, string logPath, out string why)
    {
        why = null;
        // The reason composed into a buffer of the game's, so that a back-off names its next try.
        byte[] reason = new byte[ReasonSize];
        try {
            if (Native.qel_icon_stamp_should_run_reason(reason, Size(reason), Utf8(exePath), Utf8(stamp), Utf8(logPath)) == 1)
                return true;
        } catch (Exception e) when (NativeMissing(e)) {
            why = NativeMissingReason;
            return false;
        }
        why = FromBuffer(reason);
        return false;
    }

    // The game's one call at exit: starts the tool beside the running program on it, with the icon
    // file icoPath and the log logPath (relative paths are taken from the program's folder), when
    // ShouldRun says it can do something. Started; NotStarted with `why` the reason (in the Unity
    // editor, off Windows, without the native library); Failed with `why` and `error` the system's
    // error code.
    public static AtExitResult StampAtExit(string icoPath, string stamp, string logPath, out string why,
                                           out ulong error)
    {
        why = null;
        error = 0;
        if (InEditor) {
            why = InEditorReason;
            return AtExitResult.NotStarted;
        }
        if (!NativeCompiled) {
            why = NativeMissingReason;
            return AtExitResult.NotStarted;
        }
        return StampAtExitAsked(icoPath, stamp, logPath, out why, out error);
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    static AtExitResult StampAtExitAsked(string icoPath, string stamp, string logPath, out string why, out ulong error)
    {
        why = null;
        error = 0;
        IntPtr reason;
        int result;
        try {
            if (OnWindows) {
                uint code;
                result = Native.qel_icon_stamp_at_exit(Utf8(icoPath), Utf8(stamp), Utf8(logPath), out reason, out code);
                error = code;
            } else {
                UIntPtr code;
                result = Native.qel_icon_stamp_at_exit_pointer_sized_error(Utf8(icoPath), Utf8(stamp), Utf8(logPath),
                                                                           out reason, out code);
                error = code.ToUInt64();
            }
        } catch (Exception e) when (NativeMissing(e)) {
            why = NativeMissingReason;
            return AtExitResult.NotStarted;
        }
        why = FromStatic(reason);
        return result > 0 ? AtExitResult.Started : result < 0 ? AtExitResult.Failed : AtExitResult.NotStarted;
    }

    // The running program's own path (on Windows its file's, on Linux the file /proc/self/exe
    // names), or null when it is not known or there is no native library. Null in the Unity editor,
    // whose program is not the game's: asked there, the library would be loaded into the editor,
    // which keeps it until it exits, and no update of the package could replace it.
    public static string OwnPath()
    {
        if (InEditor || !NativeCompiled) return null;
        return OwnPathAsked();
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    static string OwnPathAsked()
    {
        byte[] output = new byte[PathSize];
        try {
            return Native.qel_icon_stamp_own_path(output, Size(output)) == 0 ? FromBuffer(output) : null;
        } catch (Exception e) when (NativeMissing(e)) {
            return null;
        }
    }

    // The stamp the program file carries, or null.
    public static string ReadFile(string exePath)
    {
        if (!NativeCompiled) return null;
        byte[] output = new byte[ReadSize];
        try {
            return Native.qel_icon_stamp_read_file(output, Size(output), Utf8(exePath)) == 0 ? FromBuffer(output) : null;
        } catch (Exception e) when (NativeMissing(e)) {
            return null;
        }
    }

    // NotRefused without the native library: nothing is known of the log.
    public static LogRefusal RefusedInLog(string logPath, string stamp)
    {
        if (!NativeCompiled) return LogRefusal.NotRefused;
        try {
            return (LogRefusal)Native.qel_icon_stamp_refused_in_log(Utf8(logPath), Utf8(stamp));
        } catch (Exception e) when (NativeMissing(e)) {
            return LogRefusal.NotRefused;
        }
    }

    // Whether the log line refuses this stamp (false without the native library).
    public static bool Refused(string line, string stamp)
    {
        if (!NativeCompiled) return false;
        try {
            return Native.qel_icon_stamp_refused(Utf8(line), Utf8(stamp)) == 1;
        } catch (Exception e) when (NativeMissing(e)) {
            return false;
        }
    }

    // The stamp text in the bytes of the program's stamp resource, or null.
    public static string Read(byte[] data)
    {
        if (!NativeCompiled) return null;
        byte[] output = new byte[ReadSize];
        int n = data == null ? 0 : data.Length;
        try {
            return Native.qel_icon_stamp_read(output, Size(output), data, new UIntPtr((uint)n)) == 0 ? FromBuffer(output) : null;
        } catch (Exception e) when (NativeMissing(e)) {
            return null;
        }
    }

    // The command line with `arg` appended, quoted for the platform's command-line splitting, or
    // null when it does not fit the platform's limit.
    public static string Quote(string commandLine, string arg)
    {
        if (!NativeCompiled) return null;
        byte[] output = new byte[CommandLineSize];
        byte[] old = Encoding.UTF8.GetBytes(commandLine ?? "");
        if (old.Length >= output.Length || Array.IndexOf(old, (byte)0) >= 0) return null;
        Array.Copy(old, output, old.Length);
        UIntPtr used = new UIntPtr((uint)old.Length);
        try {
            return Native.qel_icon_stamp_quote(output, Size(output), ref used, Utf8(arg)) == 0 ? FromBuffer(output) : null;
        } catch (Exception e) when (NativeMissing(e)) {
            return null;
        }
    }

    // Windows only, and null elsewhere: the running program's own stamp. Null in the Unity editor,
    // as OwnPath is.
    public static string ReadOwn()
    {
        if (!OnWindows || InEditor || !NativeCompiled) return null;
        return ReadOwnAsked();
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    static string ReadOwnAsked()
    {
        byte[] output = new byte[ReadSize];
        try {
            return Native.qel_icon_stamp_read_own(output, Size(output)) == 0 ? FromBuffer(output) : null;
        } catch (Exception e) when (NativeMissing(e)) {
            return null;
        }
    }

    // Windows only, and null elsewhere: the running program's folder and qel_icon_stamp.exe. Null
    // in the Unity editor, as OwnPath is.
    public static string ToolPath()
    {
        if (!OnWindows || InEditor || !NativeCompiled) return null;
        return ToolPathAsked();
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    static string ToolPathAsked()
    {
        byte[] output = new byte[PathSize];
        try {
            return Native.qel_icon_stamp_tool_path(output, Size(output)) == 0 ? FromBuffer(output) : null;
        } catch (Exception e) when (NativeMissing(e)) {
            return null;
        }
    }

    // Windows only: starts the tool on EXE ICO STAMP LOG and returns at once. NotStarted (error 0)
    // elsewhere and in the Unity editor.
    public static LaunchResult Launch(string toolPath, string exePath, string icoPath, string stamp, string logPath,
                                      out uint error)
    {
        error = 0;
        if (!OnWindows || InEditor || !NativeCompiled) return LaunchResult.NotStarted;
        return LaunchAsked(toolPath, exePath, icoPath, stamp, logPath, out error);
    }

    [MethodImpl(MethodImplOptions.NoInlining)]
    static LaunchResult LaunchAsked(string toolPath, string exePath, string icoPath, string stamp, string logPath,
                                    out uint error)
    {
        error = 0;
        try {
            return (LaunchResult)Native.qel_icon_stamp_launch(Utf8(toolPath), Utf8(exePath), Utf8(icoPath), Utf8(stamp),
                                                              Utf8(logPath), out error);
        } catch (Exception e) when (NativeMissing(e)) {
            error = 0;
            return LaunchResult.NotStarted;
        }
    }

    // ---- text across the boundary ------------------------------------------------------------------

    // The text in UTF-8 with its terminating zero; null stays null, which the library takes as a
    // missing text. A text holding a zero ends there for the library, as in C.
    public static byte[] Utf8(string text)
    {
        if (text == null) return null;
        byte[] bytes = new byte[Encoding.UTF8.GetByteCount(text) + 1];
        Encoding.UTF8.GetBytes(text, 0, text.Length, bytes, 0);
        return bytes;
    }

    // The text the library left in a caller-owned buffer: the bytes before its first zero.
    public static string FromBuffer(byte[] buffer)
    {
        int n = Array.IndexOf(buffer, (byte)0);
        return Encoding.UTF8.GetString(buffer, 0, n < 0 ? buffer.Length : n);
    }

    // A static text of the library, read in place and never freed; null for a null pointer.
    public static string FromStatic(IntPtr text)
    {
        if (text == IntPtr.Zero) return null;
        int n = 0;
        while (Marshal.ReadByte(text, n) != 0) n++;
        byte[] bytes = new byte[n];
        Marshal.Copy(text, bytes, 0, n);
        return Encoding.UTF8.GetString(bytes);
    }

    static UIntPtr Size(byte[] buffer)
    {
        return new UIntPtr((uint)buffer.Length);
    }
}
