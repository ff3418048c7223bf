package com.mervox.camera.lensrig;

/**
 * Animated GIF creation: frames are added one by one from JPEG files or JPEG bytes, scaled
 * to the frame size given to {@link #init} and turned by the camera rotation.
 */
public class FeatureGifEncoder {
    static {
        System.loadLibrary("vireliq");
    }

    /** Opens the output file and the encoder; 0, or -1 .. -3. */
    public native int init(String outputPath, int width, int height, int algorithm,
                           int frameDelayMs, boolean usePalette, int rotation);

    /** Adds the JPEG file at {@code jpegPath} as the next frame. */
    public native int addFrameFromFile(String jpegPath);

    /** Adds the JPEG bytes as the next frame. */
    public native int addFrameFromBuffer(byte[] jpeg);

    /** Finishes the GIF file. */
    public native int close();
}
