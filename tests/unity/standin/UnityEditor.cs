// A stand-in for the UnityEditor assembly: only the types and members the Unity package's build
// steps, its menu item and their test use, with the signatures and enum values Unity documents. No
// body here is run by a test but the ARM64 build setting's, which the test sets. Compiled with
// UNITY_2023_1_OR_NEWER, it also has what Unity 2023.1 added for ARM64 Windows players.
using System;
using System.Reflection;

namespace UnityEditor
{
    public enum BuildTarget
    {
        StandaloneOSX = 2,
        StandaloneWindows = 5,
        StandaloneWindows64 = 19,
        StandaloneLinux64 = 24,
    }

    [AttributeUsage(AttributeTargets.Method, AllowMultiple = true)]
    public sealed class MenuItem : Attribute
    {
        public MenuItem(string itemName)
        {
        }
    }

    public sealed class AssetDatabase
    {
        public static void Refresh()
        {
        }
    }
}

#if UNITY_2023_1_OR_NEWER
namespace UnityEditor.WindowsStandalone
{
    public static class UserBuildSettings
    {
        public static UnityEditor.Build.OSArchitecture architecture { get; set; }
    }
}
#endif

namespace UnityEditor.Build
{
    public interface IOrderedCallback
    {
        int callbackOrder { get; }
    }

    public interface IPreprocessBuildWithReport : IOrderedCallback
    {
        void OnPreprocessBuild(UnityEditor.Build.Reporting.BuildReport report);
    }

    public interface IPostprocessBuildWithReport : IOrderedCallback
    {
        void OnPostprocessBuild(UnityEditor.Build.Reporting.BuildReport report);
    }

    public class BuildFailedException : Exception
    {
        public BuildFailedException(string message) : base(message)
        {
        }

        public BuildFailedException(Exception innerException) : base(null, innerException)
        {
        }
    }

#if UNITY_2023_1_OR_NEWER
    public enum OSArchitecture
    {
        x64 = 0,
        ARM64 = 1,
        x64ARM64 = 2,
    }
#endif
}

namespace UnityEditor.Build.Reporting
{
    public struct BuildSummary
    {
        public BuildTarget platform { get { return BuildTarget.StandaloneWindows64; } }
        public string outputPath { get { return null; } }
    }

    public sealed class BuildReport : UnityEngine.Object
    {
        public BuildSummary summary { get { return new BuildSummary(); } }
    }
}

namespace UnityEditor.PackageManager
{
    public sealed class PackageInfo
    {
        public string resolvedPath { get { return null; } }

        public static PackageInfo FindForAssembly(Assembly assembly)
        {
            return null;
        }
    }
}
