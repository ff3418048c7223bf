package android.hardware;

import android.graphics.Point;
import android.graphics.Rect;

/** Host stand-in for the Android camera class: only its face record is used. */
public class Camera {
    private Camera() {}

    /** A face the camera or the library found. */
    public static class Face {
        public Rect rect;
        public int score;
        public int id = -1;
        public Point leftEye;
        public Point rightEye;
        public Point mouth;

        public Face() {}
    }
}
