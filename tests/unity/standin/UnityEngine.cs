// A stand-in for the UnityEngine assembly: only the types and members the Unity package uses, with
// the signatures Unity documents, so that mcs compiles the package's code as Unity would. The
// bodies do little a test relies on: Debug's calls print, for a test's log; Application.isEditor is
// true where the stand-in is compiled for the editor (UNITY_EDITOR), as Unity's is in the editor;
// and the quit event comes as Unity raises it, from the private Internal_ApplicationQuit, which a
// test calls by reflection.
using System;

namespace UnityEngine
{
    public class Object
    {
    }

    public class Component : Object
    {
    }

    public class Behaviour : Component
    {
    }

    public class MonoBehaviour : Behaviour
    {
    }

    public class Application
    {
#if UNITY_EDITOR
        public static bool isEditor { get { return true; } }
#else
        public static bool isEditor { get { return false; } }
#endif
        public static string version { get { return ""; } }
        public static string streamingAssetsPath { get { return ""; } }
        public static string dataPath { get { return ""; } }

        public static event Action quitting;

        static void Internal_ApplicationQuit()
        {
            if (quitting != null) quitting();
        }
    }

    public class Debug
    {
        public static void Log(object message)
        {
            Console.WriteLine(message);
        }

        public static void LogError(object message)
        {
            Console.Error.WriteLine(message);
        }
    }

    public struct Rect
    {
        public Rect(float x, float y, float width, float height)
        {
        }
    }

    public class GUI
    {
        public static void Label(Rect position, string text)
        {
        }
    }
}
