package com.mervox.camera.lensrig;

import android.graphics.Rect;
import android.hardware.Camera;

/**
 * Portrait beautification: register a JPEG photograph, find its faces, and write it back
 * beautified (full size or as a thumbnail) to the destination given at registration.
 * Results are 0 on success or an error code of the native layer.
 */
public class FeatureBeauty {
    static {
        System.loadLibrary("vireliq");
    }

    /** Starts the feature; 0, or -1 when a Java class or field the library needs is missing. */
    public native int beautyInit();

    /** Releases everything the feature made; the result carries no status. */
    public native int beautyUninit();

    /** Decodes the photograph at {@code srcPath} into width x height and finds its faces. */
    public native int registerImage(String srcPath, String dstPath, int width, int height,
                                    int thumbnailWidth, int thumbnailHeight);

    /** Beautifies the registered photograph and writes it to the destination path. */
    public native int applyBeauty(int softenLevel, int chinLevel, int eyeLevel, int blushLevel,
                                  int blushRed, int blushGreen, int blushBlue,
                                  int complexionLevel);

    /** As {@link #applyBeauty}, writing the thumbnail size given at registration. */
    public native int applyBeautyThumbnail(int softenLevel, int chinLevel, int eyeLevel,
                                           int blushLevel, int blushRed, int blushGreen,
                                           int blushBlue, int complexionLevel);

    /** Face rectangles the camera reported, used when detection finds none. */
    public native int setSelfieFacesList(Rect[] faces, int count, int orientation);

    /** Number of faces of the registered photograph. */
    public native int getBeautyFaceCount();

    /** The faces of the registered photograph, or null when there are none. */
    public native Camera.Face[] getBeautyFaceInfo();
}
