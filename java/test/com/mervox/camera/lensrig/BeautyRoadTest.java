package com.mervox.camera.lensrig;

import android.graphics.Point;
import android.graphics.Rect;
import android.hardware.Camera;
import com.mervox.camera.lensrig.testing.Harness;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.io.ByteArrayOutputStream;
import java.io.InputStream;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import javax.imageio.ImageIO;

/**
 * The beautification road from Java: registering a photograph, its faces (detected, or the
 * camera's), applying beauty to the full picture and to a thumbnail, read back by ImageIO;
 * calls out of order and bad arguments, each with its result and nothing written.
 *
 * <p>Tests run in name order in one JVM; the one named test0... needs a process in which
 * nothing was registered yet.
 */
public final class BeautyRoadTest {
    public static void main(String[] args) {
        if (args.length == 1 && args[0].equals("child-logs")) {
            childLogs();
            System.exit(0);
        }
        Harness.run(BeautyRoadTest.class, args);
    }

    // The astronaut's face as the camera would report it (the photo is 512 x 512).
    private static final Rect ASTRONAUT_FACE = new Rect(170, 60, 340, 250);

    private static FeatureBeauty started() {
        FeatureBeauty b = new FeatureBeauty();
        Harness.checkEquals(0, b.beautyInit(), "beautyInit");
        return b;
    }

    private static String src(String name) { return Harness.fixture(name).getPath(); }

    private static BufferedImage read(File f) {
        try {
            BufferedImage im = ImageIO.read(f);
            Harness.checkNotNull(im, "ImageIO decode of " + f);
            return im;
        } catch (IOException e) {
            throw new AssertionError("cannot read " + f + ": " + e);
        }
    }

    private static void checkSize(File f, int w, int h) {
        BufferedImage im = read(f);
        Harness.checkEquals(w, im.getWidth(), "width of " + f.getName());
        Harness.checkEquals(h, im.getHeight(), "height of " + f.getName());
    }

    private static double[] luma(BufferedImage im) {
        double[] y = new double[im.getWidth() * im.getHeight()];
        for (int j = 0; j < im.getHeight(); ++j)
            for (int i = 0; i < im.getWidth(); ++i) {
                int rgb = im.getRGB(i, j);
                y[j * im.getWidth() + i] = 0.299 * ((rgb >> 16) & 255) + 0.587 * ((rgb >> 8) & 255) + 0.114 * (rgb & 255);
            }
        return y;
    }

    /** A file that must survive a refused call unchanged. */
    private static File sentinel(String name) throws IOException {
        File f = Harness.scratch(name);
        Files.write(f.toPath(), "keep".getBytes(StandardCharsets.US_ASCII));
        return f;
    }

    private static void checkUntouched(File f) {
        Harness.check(Arrays.equals("keep".getBytes(StandardCharsets.US_ASCII), Harness.readBytes(f)),
                f.getName() + " was written by a refused call");
    }

    private static boolean fromCamera(Camera.Face[] faces) {
        for (Camera.Face f : faces) if (f.score != 0) return false;
        return true;
    }

    // ---- needs a fresh process --------------------------------------------------------

    public static void test0CallsBeforeAnyRegistration() {
        FeatureBeauty b = new FeatureBeauty();
        // Before start-up: no class cache, no registry, nothing registered.
        Harness.checkEquals(2, b.setSelfieFacesList(new Rect[] {ASTRONAUT_FACE}, 1, 1), "list before beautyInit");
        Harness.checkEquals(0, b.getBeautyFaceCount(), "face count before beautyInit");
        Harness.checkNull(b.getBeautyFaceInfo(), "face info before beautyInit");
        Harness.checkEquals(2, b.applyBeauty(50, 0, 0, 0, 0, 0, 0, 0), "applyBeauty before beautyInit");
        b.beautyInit();
        Harness.checkEquals(2, b.applyBeauty(50, 0, 0, 0, 0, 0, 0, 0), "applyBeauty before registerImage");
        Harness.checkEquals(2, b.applyBeautyThumbnail(50, 0, 0, 0, 0, 0, 0, 0), "thumbnail before registerImage");
        Harness.checkNull(b.getBeautyFaceInfo(), "face info before registerImage");
        b.beautyUninit();
    }

    // ---- the whole sequence -----------------------------------------------------------

    public static void testWholeSequenceWritesPictureAndThumbnail() {
        FeatureBeauty b = started();
        Harness.checkEquals(0, b.setSelfieFacesList(new Rect[] {ASTRONAUT_FACE}, 1, 1), "setSelfieFacesList");
        File full = Harness.scratch("road_astronaut.jpg");
        Harness.checkEquals(0, b.registerImage(src("astronaut.jpg"), full.getPath(), 512, 512, 160, 120),
                "registerImage");
        int n = b.getBeautyFaceCount();
        Harness.check(n >= 1 && n <= 10, "face count " + n);
        Camera.Face[] faces = b.getBeautyFaceInfo();
        Harness.checkNotNull(faces, "face info");
        Harness.checkEquals(n, faces.length, "face info length");
        for (int i = 0; i < n; ++i) {
            Camera.Face f = faces[i];
            Harness.checkEquals(i, f.id, "id of face " + i);
            Harness.check(f.score >= 0 && f.score <= 100, "score " + f.score);
            Harness.check(f.rect.left >= 0 && f.rect.top >= 0 && f.rect.right <= 512 && f.rect.bottom <= 512
                    && f.rect.left < f.rect.right && f.rect.top < f.rect.bottom, "rect " + f.rect);
            for (Point p : new Point[] {f.leftEye, f.rightEye, f.mouth}) {
                Harness.checkNotNull(p, "point of face " + i);
                Harness.check(p.x == 0 && p.y == 0, "point at (0, 0)");
            }
        }
        if (fromCamera(faces)) {
            Harness.checkEquals(1, n, "the camera's one face");
            Rect r = faces[0].rect;
            Harness.check(r.left == 170 && r.top == 60 && r.right == 340 && r.bottom == 250, "camera rect " + r);
        }
        Harness.checkEquals(0, b.applyBeauty(60, 40, 40, 0, 0, 0, 0, 50), "applyBeauty");
        checkSize(full, 512, 512);
        Harness.checkEquals(0, b.applyBeautyThumbnail(60, 40, 40, 0, 0, 0, 0, 50), "applyBeautyThumbnail");
        checkSize(full, 160, 120);
        Harness.checkEquals(0, b.applyBeauty(60, 40, 40, 0, 0, 0, 0, 50), "applyBeauty after the thumbnail");
        checkSize(full, 512, 512);
        b.beautyUninit();
        Harness.checkEquals(0, b.getBeautyFaceCount(), "face count after beautyUninit");
    }

    public static void testNonSquarePhotoScaledOnDecode() {
        FeatureBeauty b = started();
        b.setSelfieFacesList(new Rect[] {new Rect(100, 150, 300, 400)}, 1, 1);
        File out = Harness.scratch("road_coffee.jpg");
        // 400 x 600 decoded at 300 x 450: not an eighth of the source.
        Harness.checkEquals(0, b.registerImage(src("coffee.jpg"), out.getPath(), 300, 450, 100, 150), "registerImage");
        Harness.checkEquals(0, b.applyBeauty(50, 0, 0, 0, 0, 0, 0, 0), "applyBeauty");
        checkSize(out, 300, 450);
        Harness.checkEquals(0, b.applyBeautyThumbnail(50, 0, 0, 0, 0, 0, 0, 0), "applyBeautyThumbnail");
        checkSize(out, 100, 150);
        b.beautyUninit();
    }

    public static void testLevelsZeroReencodeThePhotograph() throws IOException {
        FeatureBeauty b = started();
        b.setSelfieFacesList(new Rect[] {ASTRONAUT_FACE}, 1, 1);
        File out = Harness.scratch("road_zero.jpg");
        Harness.checkEquals(0, b.registerImage(src("astronaut.jpg"), out.getPath(), 512, 512, 256, 256), "registerImage");
        Harness.checkEquals(0, b.applyBeauty(0, 0, 0, 0, 0, 0, 0, 0), "applyBeauty with levels 0");
        double db = Harness.psnr(luma(read(Harness.fixture("astronaut.jpg"))), luma(read(out)));
        Harness.checkAtLeast(35.0, db, "luma PSNR of the re-encoded photograph against ImageIO's decode");
        b.beautyUninit();
    }

    public static void testSameLevelsGiveIdenticalFiles() {
        FeatureBeauty b = started();
        b.setSelfieFacesList(new Rect[] {ASTRONAUT_FACE}, 1, 1);
        File out = Harness.scratch("road_same.jpg");
        Harness.checkEquals(0, b.registerImage(src("astronaut.jpg"), out.getPath(), 512, 512, 160, 160), "registerImage");
        // The first call works on the decoded pixels, the later ones on fresh copies.
        Harness.checkEquals(0, b.applyBeauty(70, 30, 30, 0, 0, 0, 0, 40), "first applyBeauty");
        byte[] first = Harness.readBytes(out);
        Harness.checkEquals(0, b.applyBeauty(20, 0, 60, 0, 0, 0, 0, 90), "other levels");
        Harness.checkEquals(0, b.applyBeauty(70, 30, 30, 0, 0, 0, 0, 40), "same levels again");
        Harness.check(Arrays.equals(first, Harness.readBytes(out)), "the same levels gave different files");
        b.beautyUninit();
    }

    // ---- faces from the camera --------------------------------------------------------

    public static void testCameraFacesUsedWhenDetectionFindsNone() {
        FeatureBeauty b = started();
        Rect[] list = new Rect[12];
        for (int i = 0; i < 12; ++i) list[i] = new Rect(10 + 30 * i, 20, 40 + 30 * i, 60);
        list[11] = new Rect(480, 470, 600, 700);  // leaves the 512 x 512 photograph
        Harness.checkEquals(0, b.setSelfieFacesList(list, 12, 3), "setSelfieFacesList of 12");
        File out = Harness.scratch("road_camera.jpg");
        Harness.checkEquals(0, b.registerImage(src("astronaut.jpg"), out.getPath(), 512, 512, 64, 64), "registerImage");
        Camera.Face[] faces = b.getBeautyFaceInfo();
        Harness.checkNotNull(faces, "face info");
        if (!fromCamera(faces)) Harness.skip("detection found faces: the camera list was not needed");
        Harness.checkEquals(10, b.getBeautyFaceCount(), "at most ten camera faces");
        for (int i = 0; i < 10; ++i) {
            Harness.checkEquals(i, faces[i].id, "id");
            Harness.checkEquals(list[i].left, faces[i].rect.left, "left of face " + i);
            Harness.checkEquals(list[i].bottom, faces[i].rect.bottom, "bottom of face " + i);
        }
        // The camera's orientation 3 (turned 270 degrees) reaches the engine with every face;
        // three of them are beautified.
        Harness.checkEquals(0, b.applyBeauty(50, 0, 0, 0, 0, 0, 0, 0), "applyBeauty with camera faces");
        checkSize(out, 512, 512);
        b.beautyUninit();
    }

    public static void testCameraRectanglesAreClippedToThePhotograph() {
        FeatureBeauty b = started();
        Rect[] list = {new Rect(-40, -30, 100, 120), null, new Rect(600, 600, 700, 700), new Rect(400, 300, 900, 800)};
        // A count beyond the array is cut to its length; the null element is no face.
        Harness.checkEquals(0, b.setSelfieFacesList(list, 9, 1), "setSelfieFacesList");
        File out = Harness.scratch("road_clip.jpg");
        Harness.checkEquals(0, b.registerImage(src("astronaut.jpg"), out.getPath(), 512, 512, 64, 64), "registerImage");
        Camera.Face[] faces = b.getBeautyFaceInfo();
        if (!fromCamera(faces)) Harness.skip("detection found faces: the camera list was not needed");
        Harness.checkEquals(2, faces.length, "faces inside the photograph");
        Rect a = faces[0].rect, c = faces[1].rect;
        Harness.check(a.left == 0 && a.top == 0 && a.right == 100 && a.bottom == 120, "clipped " + a);
        Harness.check(c.left == 400 && c.top == 300 && c.right == 512 && c.bottom == 512, "clipped " + c);
        Harness.checkEquals(0, b.applyBeauty(50, 0, 0, 0, 0, 0, 0, 0), "applyBeauty with faces at the border");
        checkSize(out, 512, 512);
        b.beautyUninit();
    }

    public static void testNoFaceAndNoCameraListIsRefused() throws IOException {
        FeatureBeauty b = started();
        Harness.checkEquals(0, b.setSelfieFacesList(new Rect[] {ASTRONAUT_FACE}, 0, 1), "count 0 keeps no list");
        File out = sentinel("road_noface.jpg");
        int r = b.registerImage(src("rocket.jpg"), out.getPath(), 426, 640, 64, 64);
        if (r == 0) Harness.skip("detection found a face in the rocket photo");
        Harness.checkEquals(2, r, "no face and no camera list");
        Harness.checkEquals(0, b.getBeautyFaceCount(), "nothing registered");
        Harness.checkEquals(5, b.applyBeauty(50, 0, 0, 0, 0, 0, 0, 0), "applyBeauty after the refusal: no face");
        checkUntouched(out);
        Harness.checkEquals(0, b.setSelfieFacesList(new Rect[] {null, null}, 2, 1), "only null elements");
        Harness.checkEquals(2, b.registerImage(src("rocket.jpg"), out.getPath(), 426, 640, 64, 64),
                "a list of null elements holds no face");
        b.beautyUninit();
    }

    // ---- out of order and bad arguments -----------------------------------------------

    private interface IntCall {
        int run() throws Exception;
    }

    private static final class Case {
        final String what;
        final int expected;
        final IntCall call;

        Case(String what, int expected, IntCall call) {
            this.what = what;
            this.expected = expected;
            this.call = call;
        }
    }

    private static void deleteTree(File f) {
        File[] children = f.listFiles();
        if (children != null) for (File c : children) deleteTree(c);
        f.delete();
    }

    private static String pathOfLength(int n) throws IOException {
        // A folder tree of its own, removed first (scratch removes files only).
        File dir = new File(Harness.scratch("long" + n + ".txt").getParentFile(), "long" + n);
        deleteTree(dir);
        StringBuilder sb = new StringBuilder(dir.getPath());
        while (sb.length() + 101 < n) sb.append('/').append("d".repeat(100));
        File parent = new File(sb.toString());
        parent.mkdirs();
        sb.append('/');
        while (sb.length() < n - 4) sb.append('f');
        sb.append(".jpg");
        Harness.checkEquals(n, sb.toString().getBytes(StandardCharsets.UTF_8).length, "path length");
        return sb.toString();
    }

    public static void testRegisterImageArguments() throws Exception {
        FeatureBeauty b = started();
        b.setSelfieFacesList(new Rect[] {ASTRONAUT_FACE}, 1, 1);
        String s = src("astronaut.jpg");
        String d = Harness.scratch("road_args.jpg").getPath();
        String long511 = pathOfLength(511);
        String long512 = pathOfLength(512);
        Case[] cases = {
            new Case("height 0", 2, () -> b.registerImage(s, d, 512, 0, 64, 64)),
            new Case("width 0", 2, () -> b.registerImage(s, d, 0, 512, 64, 64)),
            new Case("negative width", 2, () -> b.registerImage(s, d, -512, 512, 64, 64)),
            new Case("negative height", 2, () -> b.registerImage(s, d, 512, -2, 64, 64)),
            new Case("odd width", 2, () -> b.registerImage(s, d, 511, 512, 64, 64)),
            new Case("odd height", 2, () -> b.registerImage(s, d, 512, 301, 64, 64)),
            new Case("absurd width", 2, () -> b.registerImage(s, d, 1 << 20, 512, 64, 64)),
            new Case("absurd size", 2, () -> b.registerImage(s, d, Integer.MAX_VALUE & ~1, Integer.MAX_VALUE & ~1, 64, 64)),
            new Case("null source", 2, () -> b.registerImage(null, d, 512, 512, 64, 64)),
            new Case("null destination", 2, () -> b.registerImage(s, null, 512, 512, 64, 64)),
            new Case("missing source", 2, () -> b.registerImage(s + ".missing", d, 512, 512, 64, 64)),
            new Case("source not a JPEG", 2, () -> b.registerImage(Harness.sourceDir() + "/README.md", d, 512, 512, 64, 64)),
            new Case("destination of 512 bytes", 2, () -> b.registerImage(s, long512, 512, 512, 64, 64)),
            new Case("destination of 511 bytes", 0, () -> b.registerImage(s, long511, 512, 512, 64, 64)),
            new Case("registered twice", 0, () -> b.registerImage(s, d, 256, 256, 64, 64)),
        };
        for (Case c : cases) {
            Harness.checkEquals(c.expected, c.call.run(), c.what);
            if (c.expected != 0) Harness.checkEquals(0, b.getBeautyFaceCount(), "nothing registered after " + c.what);
        }
        // The last registration (256 x 256) holds; the one before it was released.
        Harness.checkEquals(0, b.applyBeauty(40, 0, 0, 0, 0, 0, 0, 0), "applyBeauty after registering twice");
        checkSize(new File(d), 256, 256);
        Harness.checkEquals(0, b.registerImage(s, long511, 512, 512, 64, 64), "destination of 511 bytes");
        Harness.checkEquals(0, b.applyBeauty(40, 0, 0, 0, 0, 0, 0, 0), "written to a 511-byte path");
        checkSize(new File(long511), 512, 512);
        b.beautyUninit();
    }

    public static void testApplyArgumentsAndOrder() throws Exception {
        FeatureBeauty b = started();
        b.setSelfieFacesList(new Rect[] {ASTRONAUT_FACE}, 1, 1);
        String s = src("astronaut.jpg");
        File keep = sentinel("road_keep.jpg");
        Case[] thumbSizes = {
            new Case("thumbnail 0 x 0", 2, () -> b.registerImage(s, keep.getPath(), 512, 512, 0, 0)),
            new Case("thumbnail wider than the photograph", 2, () -> b.registerImage(s, keep.getPath(), 512, 512, 514, 64)),
            new Case("thumbnail taller than the photograph", 2, () -> b.registerImage(s, keep.getPath(), 512, 512, 64, 1024)),
            new Case("thumbnail of odd size", 2, () -> b.registerImage(s, keep.getPath(), 512, 512, 63, 64)),
            new Case("negative thumbnail", 2, () -> b.registerImage(s, keep.getPath(), 512, 512, -64, 64)),
        };
        for (Case c : thumbSizes) {
            Harness.checkEquals(0, c.call.run(), "registerImage with " + c.what);
            Harness.checkEquals(c.expected, b.applyBeautyThumbnail(50, 0, 0, 0, 0, 0, 0, 0), c.what);
            checkUntouched(keep);
        }
        // The photograph registered last is still usable after the refused thumbnails.
        File out = Harness.scratch("road_levels.jpg");
        Harness.checkEquals(0, b.registerImage(s, out.getPath(), 512, 512, 512, 512), "registerImage");
        Harness.checkEquals(0, b.applyBeautyThumbnail(50, 0, 0, 0, 0, 0, 0, 0), "thumbnail of the photograph's size");
        checkSize(out, 512, 512);
        Harness.checkEquals(0, b.applyBeauty(50, 0, 0, 0, 0, 0, 0, 40), "levels in range");
        byte[] inRange = Harness.readBytes(out);
        // Levels are brought into 0..100 and colour channels into 0..255.
        Harness.checkEquals(0, b.applyBeauty(-5, -1, -100, 0, 300, -1, 1000, 40), "levels and colours below range");
        Harness.checkEquals(0, b.applyBeauty(150, 101, Integer.MAX_VALUE, 0, 256, 999, -7, 40), "levels above range");
        Harness.checkEquals(0, b.applyBeauty(50, 0, 0, 0, 0, 0, 0, 40), "levels in range again");
        Harness.check(Arrays.equals(inRange, Harness.readBytes(out)), "the photograph changed between calls");
        // Blush needs the facial outline, which this build cannot locate: refused, nothing written.
        File blush = sentinel("road_blush.jpg");
        Harness.checkEquals(0, b.registerImage(s, blush.getPath(), 512, 512, 64, 64), "registerImage for blush");
        int r = b.applyBeauty(50, 0, 0, 60, 300, 20, 20, 0);
        Harness.check(r != 0, "blush without an outline locator gave " + r);
        checkUntouched(blush);
        Harness.checkEquals(0, b.applyBeauty(50, 0, 0, 0, 300, 20, 20, 0), "the same photograph without blush");
        checkSize(blush, 512, 512);
        // A destination that cannot be created.
        Harness.checkEquals(0, b.registerImage(s, Harness.scratch("no/such/dir/x.jpg").getPath(), 512, 512, 64, 64),
                "registerImage with a destination in a missing directory");
        Harness.checkEquals(5, b.applyBeauty(50, 0, 0, 0, 0, 0, 0, 0), "destination cannot be created");
        Harness.checkEquals(5, b.applyBeautyThumbnail(50, 0, 0, 0, 0, 0, 0, 0), "thumbnail destination cannot be created");
        // After a failed registration that followed a good one: no face.
        Harness.checkEquals(0, b.registerImage(s, out.getPath(), 512, 512, 64, 64), "registerImage");
        Harness.checkEquals(2, b.registerImage(s, out.getPath(), 512, 0, 64, 64), "failed registration");
        Harness.checkEquals(5, b.applyBeauty(50, 0, 0, 0, 0, 0, 0, 0), "applyBeauty after a failed registration");
        Harness.checkNull(b.getBeautyFaceInfo(), "face info after a failed registration");
        // After release.
        Harness.checkEquals(0, b.registerImage(s, out.getPath(), 512, 512, 64, 64), "registerImage");
        b.beautyUninit();
        Harness.checkEquals(2, b.applyBeauty(50, 0, 0, 0, 0, 0, 0, 0), "applyBeauty after beautyUninit");
        Harness.checkEquals(2, b.applyBeautyThumbnail(50, 0, 0, 0, 0, 0, 0, 0), "thumbnail after beautyUninit");
        Harness.checkEquals(0, b.getBeautyFaceCount(), "face count after beautyUninit");
        Harness.checkNull(b.getBeautyFaceInfo(), "face info after beautyUninit");
        Harness.checkEquals(2, b.setSelfieFacesList(new Rect[] {ASTRONAUT_FACE}, 1, 1), "list after beautyUninit");
        Harness.checkEquals(2, b.setSelfieFacesList(null, 1, 1), "null list");
        b.beautyUninit();
    }

    // ---- photographs of camera size within the engine's pool -------------------------

    private static void largePhoto(int w, int h) {
        FeatureBeauty b = started();
        int fx = w * 170 / 512, fy = h * 60 / 512;
        b.setSelfieFacesList(new Rect[] {new Rect(fx, fy, w * 340 / 512, h * 250 / 512)}, 1, 1);
        File out = Harness.scratch("road_" + w + "x" + h + ".jpg");
        Harness.checkEquals(0, b.registerImage(src("astronaut.jpg"), out.getPath(), w, h, w / 4, h / 4),
                "registerImage " + w + " x " + h);
        Harness.checkEquals(0, b.applyBeauty(60, 40, 40, 0, 0, 0, 0, 50), "applyBeauty " + w + " x " + h);
        checkSize(out, w, h);
        Harness.checkEquals(0, b.applyBeautyThumbnail(60, 40, 40, 0, 0, 0, 0, 50), "thumbnail " + w + " x " + h);
        checkSize(out, w / 4, h / 4);
        b.beautyUninit();
    }

    public static void testPhotograph4000x3000() { largePhoto(4000, 3000); }

    public static void testPhotograph4160x3120() { largePhoto(4160, 3120); }

    // ---- log lines, seen from a child JVM (the native log goes to its stderr) ---------

    private static void childLogs() {
        FeatureBeauty b = new FeatureBeauty();
        b.beautyInit();
        String s = System.getProperty("vl.road.src");
        String d = System.getProperty("vl.road.dst");
        b.registerImage(s, d, 512, 0, 64, 64);
        b.registerImage(s + ".missing", d, 512, 512, 64, 64);
        b.setSelfieFacesList(new Rect[] {ASTRONAUT_FACE}, 1, 1);
        b.registerImage(s, d, 512, 512, 64, 64);
        b.getBeautyFaceInfo();
        b.applyBeautyThumbnail(50, 0, 0, 0, 0, 0, 0, 0);
        b.beautyUninit();
    }

    public static void testRegistrationLogLines() throws Exception {
        String s = src("astronaut.jpg");
        String d = Harness.scratch("road_logs.jpg").getPath();
        String java = new File(new File(System.getProperty("java.home"), "bin"), "java").getPath();
        List<String> cmd = List.of(java, "-Xcheck:jni", "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-Dvl.road.src=" + s, "-Dvl.road.dst=" + d, "-cp", System.getProperty("java.class.path"),
                BeautyRoadTest.class.getName(), "child-logs");
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (InputStream in = p.getInputStream()) {
            in.transferTo(bytes);
        }
        Harness.check(p.waitFor(120, TimeUnit.SECONDS), "the child JVM did not end");
        String out = bytes.toString(StandardCharsets.UTF_8);
        Harness.checkEquals(0, p.exitValue(), "exit code of the child:\n" + out);
        List<String> lines = Arrays.asList(out.split("\n"));
        String[] expected = {
            "D BeautyJNI: ###JNI API: registerImage start",
            "D BeautyJNI: ###JNI LOG: releaseOldImageInfo start",
            "D BeautyJNI: ###JNI LOG: registerImage param error",
            "D BeautyJNI: ###JNI LOG: registerImage filepath=" + s + ".missing, " + (s.length() + 8),
            "D BeautyJNI: ###JNI LOG: registerImage destfilepath=" + d + ", " + d.length(),
            "D BeautyJNI: ###JNI LOG: registerImage width=512, height=512",
            "D BeautyJNI: ###JNI LOG: DecodeJPEGToNV21",
            "D BeautyJNI: ###JNI LOG: registerImage DecodeJPEGToNV21 failed 2",
            "D BeautyJNI: ###JNI : setSelfieFacesList",
            "D BeautyJNI: ###JNI LOG: setSelfieFacesList faceCount=1",
            "D BeautyJNI: ###JNI LOG: setSelfieFacesList face=0, [170, 60, 340, 250]",
            "D BeautyJNI: ###JNI LOG: setSelfieFacesList face=0, array [170, 60, 340, 250]",
            "D BeautyJNI: ###JNI error: DecodeJPEGToNV21 done",
            "D BeautyJNI: ###JNI LOG: RunFaceDetection()",
            "D BeautyJNI: ###JNI LOG: registerImage done width=512, height=512",
            "E BeautyJNI: ###JNI API: getBeautyFaceInfo",
            "E BeautyJNI: ###JNI LOG: getBeautyFaceInfo dones",
            "D BeautyJNI: ###JNI LOG: applyBeautyThumbnail",
            "E BeautyJNI: ###JNI API: ReSizeImage",
            "E BeautyJNI: ###JNI API: ReSizeImage end",
            "D BeautyJNI: ###JNI LOG : applyBeautyThumbnail end=0",
        };
        for (String e : expected) Harness.check(lines.contains(e), "missing log line: " + e + "\nin:\n" + out);
        boolean detected = !lines.contains("E BeautyJNI: ###JNI API: setFaceInfoFromSelfieFaceList()");
        if (!detected) Harness.check(lines.contains("D BeautyJNI: ###JNI LOG : RunFaceDetection(): faceinfo=0"),
                "the camera list was used although detection found faces:\n" + out);
    }

    // ---- leaks and invalid accesses ---------------------------------------------------

    /**
     * The sequence and the tables of bad arguments again, in a child JVM under valgrind:
     * no block the library allocated may be lost and no invalid access may pass through it.
     */
    public static void testValgrindFindsNoLeakOnTheRoad() throws Exception {
        if (System.getenv("ASAN_OPTIONS") != null) Harness.skip("sanitizer build: valgrind runs in the release build");
        File valgrind = new File("/usr/bin/valgrind");
        if (!valgrind.canExecute()) Harness.skip("valgrind is not installed (scripts/install-deps.sh)");
        File log = Harness.scratch("beauty-road-valgrind.txt");
        String java = new File(new File(System.getProperty("java.home"), "bin"), "java").getPath();
        List<String> cmd = new ArrayList<>(List.of(valgrind.getPath(), "--leak-check=full",
                "--show-leak-kinds=definite,indirect", "--error-limit=no", "--num-callers=30",
                "--log-file=" + log.getPath(), java, "-Xint", "-XX:+UseSerialGC", "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-Dvl.source.dir=" + Harness.sourceDir(), "-Dvl.binary.dir=" + Harness.binaryDir(),
                "-cp", System.getProperty("java.class.path"), BeautyRoadTest.class.getName(),
                "test0CallsBeforeAnyRegistration", "testWholeSequenceWritesPictureAndThumbnail",
                "testSameLevelsGiveIdenticalFiles", "testCameraFacesUsedWhenDetectionFindsNone",
                "testCameraRectanglesAreClippedToThePhotograph", "testNoFaceAndNoCameraListIsRefused",
                "testRegisterImageArguments", "testApplyArgumentsAndOrder"));
        Process p = new ProcessBuilder(cmd).redirectErrorStream(true).start();
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (InputStream in = p.getInputStream()) {
            in.transferTo(bytes);
        }
        if (!p.waitFor(500, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            Harness.fail("the child JVM under valgrind did not end");
        }
        String out = bytes.toString(StandardCharsets.UTF_8);
        Harness.checkEquals(0, p.exitValue(), "exit code of the child:\n" + out);
        // Some of the child's tests skip themselves when detection finds the faces itself.
        Harness.check(out.lines().anyMatch(l -> l.matches("[1-8] passed, 0 failed")),
                "the child's tests:\n" + out);
        Harness.check(!out.contains("WARNING in native method") && !out.contains("FATAL ERROR in native method"),
                "the JNI checks complained:\n" + out);
        Harness.checkValgrindLog(log);
    }
}
