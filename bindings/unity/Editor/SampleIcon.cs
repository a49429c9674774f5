// The menu item Tools > qel_icon_stamp > Put the Sample Icon into StreamingAssets: copies the icon the
// "Game stamp" sample uses by default (winter.ico, which the package holds) into the project's
// Assets/StreamingAssets/, from where Unity copies it into the built game unchanged. An icon of that
// name already there is kept.
using System;
using System.IO;
using UnityEditor;
using UnityEngine;

namespace Qel.IconStamp.Editor
{
    public static class SampleIcon
    {
        public const string IconName = "winter.ico";

        // The icon in the package: the sample's own copy, there whether or not the sample is imported.
        public const string InPackage = "Samples~/GameStamp/" + IconName;

        [MenuItem("Tools/qel_icon_stamp/Put the Sample Icon into StreamingAssets")]
        static void PutIntoStreamingAssets()
        {
            Copy copy = Put(ToolBesidePlayer.PackageFolder(), Path.Combine(Application.dataPath, "StreamingAssets"));
            if (copy.Failed) {
                Debug.LogError(copy.Line);
                return;
            }
            Debug.Log(copy.Line);
            if (copy.Copied != null) AssetDatabase.Refresh();
        }

        public struct Copy
        {
            public bool Failed;         // nothing was copied, and the icon is not in place
            public string Copied;       // the icon's new path; null when nothing was copied
            public string Line;         // the Editor's log line
        }

        // Copies the package's sample icon into `streamingAssets`, making the folder if need be.
        // A file of the icon's name there is never replaced: the same bytes are fine, other bytes
        // are the project's own icon, and a failure.
        public static Copy Put(string packageFolder, string streamingAssets)
        {
            Copy copy = new Copy();
            string destination = Path.Combine(streamingAssets, IconName);
            if (packageFolder == null) {
                copy.Failed = true;
                copy.Line = "qel_icon_stamp: the package's folder was not found, so no icon was put into " + streamingAssets;
                return copy;
            }
            string source = Path.Combine(packageFolder, InPackage.Replace('/', Path.DirectorySeparatorChar));
            string temporary = null;
            try {
                byte[] icon = File.ReadAllBytes(source);
                if (File.Exists(destination)) {
                    byte[] there = File.ReadAllBytes(destination);
                    bool same = there.Length == icon.Length;
                    for (int i = 0; same && i < icon.Length; i++) same = there[i] == icon[i];
                    copy.Failed = !same;
                    copy.Line = same ? "qel_icon_stamp: the sample icon is already at " + destination
                                     : "qel_icon_stamp: " + destination + " is another icon, which was kept: " +
                                       "move it away to put the sample icon there";
                    return copy;
                }
                Directory.CreateDirectory(streamingAssets);
                // Written whole beside it, then moved into place: no half-written icon is ever left
                // under its name, and a file that appeared meanwhile is not overwritten.
                temporary = destination + ".part";
                File.WriteAllBytes(temporary, icon);
                File.Move(temporary, destination);
                temporary = null;
            } catch (Exception failure) when (failure is IOException || failure is UnauthorizedAccessException) {
                if (temporary != null) {
                    try {
                        File.Delete(temporary);
                    } catch (Exception) {
                        // What is left has a name of its own and is never taken for the icon.
                    }
                }
                copy.Failed = true;
                copy.Line = "qel_icon_stamp: could not put the sample icon " + source + " into " + streamingAssets +
                            ": " + failure.Message;
                return copy;
            }
            copy.Copied = destination;
            copy.Line = "qel_icon_stamp: put the sample icon " + source + " at " + destination;
            return copy;
        }
    }
}
