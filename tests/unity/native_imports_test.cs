// The binding (bindings/QelIconStamp.cs) as Unity compiles it for players and editors of several
// platforms, each assembly loaded by reflection: which hold native imports (DllImport or other
// extern methods), and what the wrappers of those without answer. Run with the native library on
// the search path, so that a wrapper that reached it would answer otherwise.
//   mono native_imports_test.exe VERSION ASSEMBLY=native|none ...
// native: every raw call is a DllImport of qel_icon_stamp; none: the assembly has no extern method
// at all, its wrappers answer as without the library and throw nothing, and its raw calls throw
// DllNotFoundException. The raw calls have the same signatures in every assembly.
using System;
using System.Collections.Generic;
using System.IO;
using System.Linq;
using System.Reflection;
using System.Runtime.InteropServices;

static class NativeImportsTest
{
    static int failures;

    static void Check(bool ok, string what)
    {
        if (ok) return;
        failures++;
        Console.Error.WriteLine("FAILED: " + what);
    }

    const BindingFlags Every = BindingFlags.Public | BindingFlags.NonPublic | BindingFlags.Static | BindingFlags.Instance |
                               BindingFlags.DeclaredOnly;

    // The methods whose code is not in the assembly: platform invokes, internal calls, and any
    // other extern method.
    static string[] ExternMethods(Assembly assembly)
    {
        var found = new List<string>();
        foreach (Type type in assembly.GetTypes()) {
            foreach (MethodInfo method in type.GetMethods(Every)) {
                bool pinvoke = (method.Attributes & MethodAttributes.PinvokeImpl) != 0;
                bool internalCall = (method.GetMethodImplementationFlags() & MethodImplAttributes.InternalCall) != 0;
                if (pinvoke || internalCall || (!method.IsAbstract && method.GetMethodBody() == null))
                    found.Add(type.FullName + "." + method.Name);
            }
        }
        return found.OrderBy(n => n, StringComparer.Ordinal).ToArray();
    }

    static MethodInfo[] RawCalls(Type native)
    {
        return native.GetMethods(BindingFlags.Public | BindingFlags.Static | BindingFlags.DeclaredOnly);
    }

    static string Signature(MethodInfo method)
    {
        return method.ReturnType + " " + method.Name + "(" +
               string.Join(", ", method.GetParameters().Select(p => (p.IsOut ? "out " : "") + p.ParameterType)) + ")";
    }

    static bool LibraryLoaded()
    {
        return File.ReadAllText("/proc/self/maps").Contains("libqel_icon_stamp");
    }

    // Calls the static method `name` of `type`; out and ref arguments come back in `arguments`.
    static object Call(Type type, string name, object[] arguments)
    {
        return type.GetMethod(name, BindingFlags.Public | BindingFlags.Static).Invoke(null, arguments);
    }

    static int Main(string[] args)
    {
        string version = args[0];
        var thrown = new List<Exception>();
        AppDomain.CurrentDomain.FirstChanceException += (sender, e) => thrown.Add(e.Exception);

        string[] expectedCalls = null;
        Type someNative = null;
        foreach (string argument in args.Skip(1)) {
            int at = argument.LastIndexOf('=');
            string path = argument.Substring(0, at), name = Path.GetFileName(path);
            bool native = argument.Substring(at + 1) == "native";
            Assembly assembly = Assembly.LoadFile(Path.GetFullPath(path));
            Type binding = assembly.GetType("QelIconStamp", true);
            Type raw = binding.GetNestedType("Native");
            string[] externs = ExternMethods(assembly);
            MethodInfo[] calls = RawCalls(raw);
            string[] signatures = calls.Select(Signature).OrderBy(n => n, StringComparer.Ordinal).ToArray();
            if (expectedCalls == null) expectedCalls = signatures;
            Check(signatures.SequenceEqual(expectedCalls), name + ": its raw calls differ from the first assembly's: " +
                  string.Join("; ", signatures.Except(expectedCalls).Concat(expectedCalls.Except(signatures))));
            bool compiled = (bool)binding.GetField("NativeCompiled").GetValue(null);
            Check(compiled == native, name + ": NativeCompiled is " + compiled);

            if (native) {
                someNative = binding;
                Check(externs.Length == calls.Length, name + ": " + externs.Length + " extern methods for " + calls.Length +
                      " raw calls");
                foreach (MethodInfo call in calls) {
                    var import = (DllImportAttribute)call.GetCustomAttributes(typeof(DllImportAttribute), false).FirstOrDefault();
                    Check(import != null && import.Value == "qel_icon_stamp" &&
                          (call.Attributes & MethodAttributes.PinvokeImpl) != 0,
                          name + ": " + call.Name + " is no DllImport of qel_icon_stamp");
                }
                continue;
            }
            Check(externs.Length == 0, name + ": native imports " + string.Join(", ", externs));

            // Every wrapper answers as without the library, and throws nothing on the way.
            thrown.Clear();
            bool inEditor = (bool)binding.GetField("InEditor").GetValue(null);
            string missing = (string)binding.GetField(inEditor ? "InEditorReason" : "NativeMissingReason").GetValue(null);
            Check(Call(binding, "Version", new object[0]) == null, name + ": Version");
            Check((int)Call(binding, "VersionNumber", new object[0]) == 0, name + ": VersionNumber");
            Check((string)Call(binding, "Text", new object[] { "dev", "blue" }) == "dev blue", name + ": Text");
            object[] should = { "game.exe", "dev blue", "stamp.log", null };
            Check(!(bool)Call(binding, "ShouldRun", should) && (string)should[3] == missing,
                  name + ": ShouldRun, " + should[3]);
            object[] atExit = { "winter.ico", "dev blue", "stamp.log", null, 1UL };
            Check(Convert.ToInt32(Call(binding, "StampAtExit", atExit)) == 0 && (string)atExit[3] == missing &&
                  (ulong)atExit[4] == 0, name + ": StampAtExit, " + atExit[3]);
            object[] launch = { "qel_icon_stamp.exe", "game.exe", "winter.ico", "dev blue", "stamp.log", 1U };
            Check(Convert.ToInt32(Call(binding, "Launch", launch)) == -2 && (uint)launch[5] == 0, name + ": Launch");
            foreach (var call in new[] {
                         Tuple.Create("OwnPath", new object[0]), Tuple.Create("ReadOwn", new object[0]),
                         Tuple.Create("ToolPath", new object[0]), Tuple.Create("ReadFile", new object[] { path }),
                         Tuple.Create("Read", new object[] { new byte[] { 120 } }),
                         Tuple.Create("Quote", new object[] { "", "a b" }) })
                Check(Call(binding, call.Item1, call.Item2) == null, name + ": " + call.Item1);
            Check(Convert.ToInt32(Call(binding, "RefusedInLog", new object[] { "stamp.log", "x" })) == 0, name + ": RefusedInLog");
            Check(!(bool)Call(binding, "Refused", new object[] { "qel_icon_stamp: refused stamp \"x\": no", "x" }),
                  name + ": Refused");
            Check(thrown.Count == 0, name + ": the wrappers threw " + string.Join(", ", thrown.Select(e => e.GetType().Name)));

            // A raw call answers as a library that is not there.
            Exception failure = null;
            try {
                raw.GetMethod("qel_icon_stamp_version").Invoke(null, new object[0]);
            } catch (TargetInvocationException e) {
                failure = e.InnerException;
            }
            Check(failure is DllNotFoundException, name + ": the raw call threw " + failure);
        }
        Check(expectedCalls != null && expectedCalls.Length > 0, "no assembly given");

        // None of the above reached the library; the test sees it where a call does.
        Check(!LibraryLoaded(), "the library was loaded by an assembly without native imports");
        if (someNative != null) {
            Check((string)Call(someNative, "Version", new object[0]) == version, "the native calls answer the library's version");
            Check(LibraryLoaded(), "the library is not seen loaded after a native call");
        }

        Console.WriteLine(failures == 0 ? "native imports: all checks passed" : "native imports: " + failures + " failed");
        return failures == 0 ? 0 : 1;
    }
}
