// The build step: after a Windows player build, the tool of the build's architecture goes beside
// the player's program. Other targets get nothing.
using System.IO;
using UnityEditor.Build;
using UnityEditor.Build.Reporting;
using UnityEngine;

namespace Qel.IconStamp.Editor
{
    public sealed class ToolBesidePlayer : IPostprocessBuildWithReport
    {
        public int callbackOrder { get { return 0; } }

        public void OnPostprocessBuild(BuildReport report)
        {
            ToolPlacement.Placement placement;
            string packageFolder = PackageFolder();
            if (packageFolder == null) {
                if (ToolPlacement.ArchitectureFolder(report.summary.platform) == null) return;
                placement = new ToolPlacement.Placement();
                placement.Failed = true;
                placement.Line = "qel_icon_stamp: the package's folder was not found, so no tool was copied " +
                                 "beside " + Path.GetFileName(report.summary.outputPath);
            } else {
                placement = ToolPlacement.Place(report.summary.platform, report.summary.outputPath,
                                                Path.Combine(packageFolder, ToolPlacement.ToolsFolderName));
            }
            if (placement.Failed)
                Debug.LogError(placement.Line);
            else if (placement.Line != null)
                Debug.Log(placement.Line);
        }

        // Where the package lies: the package cache for a tarball, or wherever a copy of the
        // unpacked folder was put (an embedded or a local package).
        static string PackageFolder()
        {
            UnityEditor.PackageManager.PackageInfo package =
                UnityEditor.PackageManager.PackageInfo.FindForAssembly(typeof(ToolBesidePlayer).Assembly);
            return package == null ? null : package.resolvedPath;
        }
    }
}
