// A stand-in for the UnityEditor assembly: only the types and members the Unity package's build
// step and its test use, with the signatures and enum values Unity documents. No body here is run
// by a test.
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
}

namespace UnityEditor.Build
{
    public interface IOrderedCallback
    {
        int callbackOrder { get; }
    }

    public interface IPostprocessBuildWithReport : IOrderedCallback
    {
        void OnPostprocessBuild(UnityEditor.Build.Reporting.BuildReport report);
    }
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
