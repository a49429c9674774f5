// The build steps: before a Windows player build, the check that the package holds the DLL and the
// tool of the build's architecture, which fails the build at once when one is missing; after it,
// the tool goes beside the player's program. Other targets get nothing.
using System;
using System.IO;
using System.Reflection;
using UnityEditor;
using UnityEditor.Build;
using UnityEditor.Build.Reporting;
using UnityEngine;

namespace Qel.IconStamp.Editor
{
    public sealed class PackageFilesBeforeBuild : IPreprocessBuildWithReport
    {
        public int callbackOrder { get { return 0; } }

        public void OnPreprocessBuild(BuildReport report)
        {
            string missing = ToolPlacement.MissingForBuild(report.summary.platform,
                                                           ToolBesidePlayer.Arm64Player(report.summary.platform),
                                                           ToolBesidePlayer.PackageFolder());
            if (missing != null) throw new BuildFailedException(missing);
        }
    }

    public sealed class ToolBesidePlayer : IPostprocessBuildWithReport
    {
        public int callbackOrder { get { return 0; } }

        public void OnPostprocessBuild(BuildReport report)
        {
            ToolPlacement.Placement placement;
            bool arm64 = Arm64Player(report.summary.platform);
            string packageFolder = PackageFolder();
            if (packageFolder == null) {
                if (ToolPlacement.ArchitectureFolder(report.summary.platform, arm64) == null) return;
                placement = new ToolPlacement.Placement();
                placement.Failed = true;
                placement.Line = "qel_icon_stamp: the package's folder was not found, so no tool was copied " +
                                 "beside " + Path.GetFileName(report.summary.outputPath);
            } else {
                placement = ToolPlacement.Place(report.summary.platform, arm64, report.summary.outputPath,
                                                Path.Combine(packageFolder, ToolPlacement.ToolsFolderName));
            }
            if (placement.Failed)
                Debug.LogError(placement.Line);
            else if (placement.Line != null)
                Debug.Log(placement.Line);
        }

        // Whether a build for `target` makes an ARM64 Windows player: Unity 2023.1 brought them, as
        // a StandaloneWindows64 build whose architecture in the Build Settings is ARM64
        // (UnityEditor.WindowsStandalone.UserBuildSettings.architecture). The setting is looked up
        // by name: it comes with the Editor's Windows build support, which a project that builds
        // for other targets may lack, and a reference to it would stop this assembly's compile.
        public static bool Arm64Player(BuildTarget target)
        {
#if UNITY_2023_1_OR_NEWER
            if (target != BuildTarget.StandaloneWindows64) return false;
            foreach (Assembly assembly in AppDomain.CurrentDomain.GetAssemblies()) {
                Type settings = assembly.GetType("UnityEditor.WindowsStandalone.UserBuildSettings", false);
                PropertyInfo architecture = settings == null ? null
                    : settings.GetProperty("architecture", BindingFlags.Public | BindingFlags.Static);
                if (architecture != null) return Convert.ToString(architecture.GetValue(null, null)) == "ARM64";
            }
#endif
            return false;
        }

        // Where the package lies: the package cache for a tarball, or wherever a copy of the
        // unpacked folder was put (an embedded or a local package).
        internal static string PackageFolder()
        {
            UnityEditor.PackageManager.PackageInfo package =
                UnityEditor.PackageManager.PackageInfo.FindForAssembly(typeof(ToolBesidePlayer).Assembly);
            return package == null ? null : package.resolvedPath;
        }
    }
}
