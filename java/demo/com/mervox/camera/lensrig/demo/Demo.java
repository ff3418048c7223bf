package com.mervox.camera.lensrig.demo;

import android.graphics.Rect;
import com.mervox.camera.lensrig.FeatureBeauty;
import com.mervox.camera.lensrig.FeatureDefocus;
import com.mervox.camera.lensrig.FeatureGifEncoder;
import java.io.File;
import java.io.IOException;
import java.nio.file.Files;

/**
 * The demo of the features that have landed, driven the way the camera application drives
 * them, on the bundled sample photographs. A feature whose native methods are not in the
 * library yet is reported as such; every result code is printed.
 *
 * Usage: Demo <sample photo dir> <output dir>
 */
public final class Demo {
    private static File samples;
    private static File out;
    private static final String[] PHOTOS = {"astronaut.jpg", "chelsea.jpg", "coffee.jpg", "rocket.jpg"};

    /** The calls of one feature. */
    private interface Step {
        void run() throws Exception;
    }

    public static void main(String[] args) throws Exception {
        if (args.length != 2) {
            System.err.println("usage: Demo <sample photo dir> <output dir>");
            System.exit(2);
        }
        samples = new File(args[0]);
        out = new File(args[1]);
        if (!out.isDirectory() && !out.mkdirs()) throw new IOException("cannot create " + out);
        feature("Portrait beautification", Demo::beauty);
        feature("Animated GIF", Demo::gif);
        feature("Refocusing", Demo::defocus);
        System.out.println("Demo output in " + out.getPath());
    }

    private static void feature(String name, Step step) throws Exception {
        System.out.println("== " + name);
        step.run();
    }

    private static void result(String what, Object value) {
        System.out.println("   " + what + " -> " + value);
    }

    /** A native call whose result is printed; null when it is not in the library yet. */
    private interface Call {
        Object run() throws Exception;
    }

    private static Object call(String what, Call c) throws Exception {
        try {
            Object v = c.run();
            result(what, v);
            return v;
        } catch (UnsatisfiedLinkError e) {
            result(what, "not in the library yet");
            return null;
        }
    }

    private static boolean ok(Object rc) {
        return rc instanceof Integer && (Integer) rc == 0;
    }

    private static String photo(String name) {
        return new File(samples, name).getPath();
    }

    private static String output(String name) {
        return new File(out, name).getPath();
    }

    private static void beauty() throws Exception {
        FeatureBeauty beauty = new FeatureBeauty();
        if (call("beautyInit", beauty::beautyInit) == null) return;
        // The face the camera would report for the astronaut, used when detection finds none.
        Rect[] camera = {new Rect(170, 60, 340, 250)};
        call("setSelfieFacesList", () -> beauty.setSelfieFacesList(camera, camera.length, 1));
        String src = photo("astronaut.jpg");
        // Soften 60, chin 40, eyes 40, no blush, complexion 50.
        if (ok(call("registerImage astronaut.jpg 512x512",
                    () -> beauty.registerImage(src, output("beauty_astronaut.jpg"), 512, 512, 160, 160)))) {
            call("getBeautyFaceCount", beauty::getBeautyFaceCount);
            call("getBeautyFaceInfo", () -> {
                android.hardware.Camera.Face[] faces = beauty.getBeautyFaceInfo();
                if (faces == null) return "null";
                StringBuilder sb = new StringBuilder();
                for (android.hardware.Camera.Face f : faces)
                    sb.append("[id ").append(f.id).append(", score ").append(f.score).append(", ").append(f.rect).append("] ");
                return sb.toString().trim();
            });
            call("applyBeauty -> beauty_astronaut.jpg 512x512", () -> beauty.applyBeauty(60, 40, 40, 0, 0, 0, 0, 50));
        }
        if (ok(call("registerImage for the thumbnail",
                    () -> beauty.registerImage(src, output("beauty_astronaut_thumb.jpg"), 512, 512, 160, 160))))
            call("applyBeautyThumbnail -> beauty_astronaut_thumb.jpg 160x160",
                 () -> beauty.applyBeautyThumbnail(60, 40, 40, 0, 0, 0, 0, 50));
        // Blush follows the 95-point facial outline; while the outline locator is not in
        // the library the request is refused and nothing is written.
        if (ok(call("registerImage for blush",
                    () -> beauty.registerImage(src, output("beauty_astronaut_blush.jpg"), 512, 512, 160, 160))))
            call("applyBeauty with blush 50, colour (230, 80, 90)",
                 () -> beauty.applyBeauty(60, 40, 40, 50, 230, 80, 90, 50));
        call("beautyUninit", beauty::beautyUninit);
    }

    private static void gif() throws Exception {
        FeatureGifEncoder gif = new FeatureGifEncoder();
        if (ok(call("init animation.gif 320x240, 250 ms",
                    () -> gif.init(output("animation.gif"), 320, 240, 1, 250, true, 0)))) {
            for (String p : PHOTOS) call("addFrameFromFile " + p, () -> gif.addFrameFromFile(photo(p)));
            byte[] bytes = Files.readAllBytes(new File(samples, PHOTOS[0]).toPath());
            call("addFrameFromBuffer " + PHOTOS[0], () -> gif.addFrameFromBuffer(bytes));
        }
        call("close", gif::close);
        if (ok(call("init animation_turned.gif 320x240 turned 90",
                    () -> gif.init(output("animation_turned.gif"), 320, 240, 0, 400, false, 90))))
            for (String p : PHOTOS) call("addFrameFromFile " + p, () -> gif.addFrameFromFile(photo(p)));
        call("close", gif::close);
    }

    private static void defocus() throws Exception {
        FeatureDefocus defocus = new FeatureDefocus();
        call("getLibraryVersion", defocus::getLibraryVersion);
        if (call("init 600x400", () -> defocus.init(600, 400)) == null) return;
        byte[] shot = Files.readAllBytes(new File(samples, "coffee.jpg").toPath());
        call("nativeAddPicFromJpegBuffer subject shot", () -> defocus.nativeAddPicFromJpegBuffer(shot, 0, 600, 400));
        call("getSecondImageFocusRect", () -> {
            int[] rect = defocus.getSecondImageFocusRect(0, 0, 200, 120, 400, 280);
            return rect == null ? "null" : java.util.Arrays.toString(rect);
        });
        call("nativeAddPicFromJpegBuffer background shot", () -> defocus.nativeAddPicFromJpegBuffer(shot, 1, 600, 400));
        call("doDefocus -> defocus_coffee.jpg", () -> defocus.doDefocus(output("defocus_coffee.jpg"), 50, 0));
        call("nativeReleaseLib", () -> {
            defocus.nativeReleaseLib();
            return "done";
        });
    }
}
