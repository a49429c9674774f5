// A stand-in for the UnityEngine assembly: only the types and members the Unity package uses, with
// the signatures Unity documents, so that mcs compiles the package's code as Unity would. The
// bodies do nothing a test relies on; Debug's calls print, for a test's log.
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
        public static bool isEditor { get { return false; } }
        public static string version { get { return ""; } }
        public static string streamingAssetsPath { get { return ""; } }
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
