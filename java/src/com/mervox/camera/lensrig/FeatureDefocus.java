package com.mervox.camera.lensrig;

/**
 * Refocusing: two JPEG shots of one scene (subject-focused, index 0, and
 * background-focused, index 1) become one picture with a blurred background.
 */
public class FeatureDefocus {
    static {
        System.loadLibrary("vireliq");
    }

    /** Starts the refocus engine for shots of width x height. */
    public native int init(int width, int height);

    /** Decodes one shot (index 0 or 1) from JPEG bytes into width x height. */
    public native int nativeAddPicFromJpegBuffer(byte[] jpeg, int index, int width, int height);

    /** The proposed focus rectangle of the second shot {left, top, right, bottom}, or null. */
    public native int[] getSecondImageFocusRect(int cameraAngle, int faceFlag, int left, int top,
                                                int right, int bottom);

    /** Refocuses the two shots and writes the result as a JPEG file. */
    public native int doDefocus(String dstPath, int blurLevel, int orientation);

    /** Releases the engine and the shots. */
    public native void nativeReleaseLib();

    /** The refocus engine's version text. */
    public native String getLibraryVersion();
}
