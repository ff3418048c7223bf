package com.mervox.camera.lensrig;

import com.mervox.camera.lensrig.testing.Harness;
import java.awt.Color;
import java.awt.Graphics2D;
import java.awt.image.BufferedImage;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Iterator;
import java.util.List;
import javax.imageio.IIOImage;
import javax.imageio.ImageIO;
import javax.imageio.ImageReader;
import javax.imageio.ImageWriteParam;
import javax.imageio.ImageWriter;
import javax.imageio.metadata.IIOMetadata;
import javax.imageio.metadata.IIOMetadataNode;
import javax.imageio.stream.ImageInputStream;
import javax.imageio.stream.ImageOutputStream;
import org.w3c.dom.Node;

/**
 * FeatureGifEncoder end to end: GIFs made from the sample photographs (from files and from
 * byte arrays, at every camera rotation) read back with Java's ImageIO GIF reader: frame
 * count, frame size, delay, looping, the turn of an asymmetric marker, and the colours
 * against the source scaled here. Edge cases of the four natives and their log lines.
 */
public final class GifEncoderTest {
    public static void main(String[] args) {
        Harness.run(GifEncoderTest.class, args);
    }

    private static final String[] PHOTOS = {"astronaut.jpg", "chelsea.jpg", "coffee.jpg", "rocket.jpg"};

    // ---- reading GIFs back with ImageIO --------------------------------------------------

    /** One frame of a GIF as the ImageIO reader gives it. */
    private static final class GifFrame {
        int left, top, width, height, delay, loop = -2;
        String disposal;
        BufferedImage image;
    }

    private static IIOMetadataNode child(Node parent, String name) {
        for (Node n = parent.getFirstChild(); n != null; n = n.getNextSibling())
            if (n.getNodeName().equals(name)) return (IIOMetadataNode) n;
        return null;
    }

    private static int attr(IIOMetadataNode node, String name) {
        return Integer.parseInt(node.getAttribute(name));
    }

    private static List<GifFrame> readGif(File f) throws IOException {
        Harness.check(f.isFile(), "GIF file " + f + " exists");
        ImageReader reader = ImageIO.getImageReadersByFormatName("gif").next();
        List<GifFrame> frames = new ArrayList<>();
        try (ImageInputStream in = ImageIO.createImageInputStream(f)) {
            reader.setInput(in, false);
            int n = reader.getNumImages(true);
            for (int i = 0; i < n; ++i) {
                GifFrame fr = new GifFrame();
                IIOMetadata md = reader.getImageMetadata(i);
                Node root = md.getAsTree("javax_imageio_gif_image_1.0");
                IIOMetadataNode desc = child(root, "ImageDescriptor");
                fr.left = attr(desc, "imageLeftPosition");
                fr.top = attr(desc, "imageTopPosition");
                fr.width = attr(desc, "imageWidth");
                fr.height = attr(desc, "imageHeight");
                IIOMetadataNode gce = child(root, "GraphicControlExtension");
                Harness.checkNotNull(gce, "graphic control extension of frame " + i);
                fr.delay = attr(gce, "delayTime");
                fr.disposal = gce.getAttribute("disposalMethod");
                IIOMetadataNode apps = child(root, "ApplicationExtensions");
                if (apps != null) {
                    for (Node a = apps.getFirstChild(); a != null; a = a.getNextSibling()) {
                        IIOMetadataNode app = (IIOMetadataNode) a;
                        byte[] user = (byte[]) app.getUserObject();
                        if ("NETSCAPE".equals(app.getAttribute("applicationID"))
                                && "2.0".equals(app.getAttribute("authenticationCode"))
                                && user != null && user.length == 3 && user[0] == 1)
                            fr.loop = (user[1] & 255) | (user[2] & 255) << 8;
                    }
                }
                fr.image = reader.read(i);
                frames.add(fr);
            }
        } finally {
            reader.dispose();
        }
        return frames;
    }

    /** Checks the common shape of an animation the feature wrote. */
    private static void checkAnimation(List<GifFrame> frames, int count, int w, int h, int delay, String what) {
        Harness.checkEquals(count, frames.size(), what + ": frame count");
        for (int i = 0; i < frames.size(); ++i) {
            GifFrame fr = frames.get(i);
            String at = what + ", frame " + i;
            Harness.checkEquals(0, fr.left, at + ": left");
            Harness.checkEquals(0, fr.top, at + ": top");
            Harness.checkEquals(w, fr.width, at + ": width");
            Harness.checkEquals(h, fr.height, at + ": height");
            Harness.checkEquals(w, fr.image.getWidth(), at + ": decoded width");
            Harness.checkEquals(h, fr.image.getHeight(), at + ": decoded height");
            Harness.checkEquals(delay, fr.delay, at + ": delay in hundredths");
            Harness.checkEquals("restoreToBackgroundColor", fr.disposal, at + ": disposal");
        }
        if (count > 0) Harness.checkEquals(0, frames.get(0).loop, what + ": loop forever (count 0)");
    }

    // ---- images --------------------------------------------------------------------------

    /** Area-average resize in double precision of an image's R, G, B to w x h. */
    private static double[] resizeRgb(BufferedImage src, int w, int h) {
        int sw = src.getWidth(), sh = src.getHeight();
        double[] in = new double[sw * sh * 3];
        for (int y = 0; y < sh; ++y)
            for (int x = 0; x < sw; ++x) {
                int rgb = src.getRGB(x, y);
                int i = 3 * (y * sw + x);
                in[i] = (rgb >> 16) & 255;
                in[i + 1] = (rgb >> 8) & 255;
                in[i + 2] = rgb & 255;
            }
        double[] mid = new double[w * sh * 3];
        double fx = (double) sw / w, fy = (double) sh / h;
        for (int x = 0; x < w; ++x) {
            double a = x * fx, b = (x + 1) * fx;
            for (int sx = (int) Math.floor(a); sx < Math.min(sw, (int) Math.ceil(b)); ++sx) {
                double wgt = (Math.min(b, sx + 1) - Math.max(a, sx)) / fx;
                for (int y = 0; y < sh; ++y)
                    for (int c = 0; c < 3; ++c) mid[3 * (y * w + x) + c] += wgt * in[3 * (y * sw + sx) + c];
            }
        }
        double[] out = new double[w * h * 3];
        for (int y = 0; y < h; ++y) {
            double a = y * fy, b = (y + 1) * fy;
            for (int sy = (int) Math.floor(a); sy < Math.min(sh, (int) Math.ceil(b)); ++sy) {
                double wgt = (Math.min(b, sy + 1) - Math.max(a, sy)) / fy;
                for (int x = 0; x < w; ++x)
                    for (int c = 0; c < 3; ++c) out[3 * (y * w + x) + c] += wgt * mid[3 * (sy * w + x) + c];
            }
        }
        return out;
    }

    private static double[] rgb(BufferedImage img) {
        int w = img.getWidth(), h = img.getHeight();
        double[] out = new double[w * h * 3];
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                int v = img.getRGB(x, y);
                int i = 3 * (y * w + x);
                out[i] = (v >> 16) & 255;
                out[i + 1] = (v >> 8) & 255;
                out[i + 2] = v & 255;
            }
        return out;
    }

    private static byte[] jpegBytes(BufferedImage img) throws IOException {
        ImageWriter writer = ImageIO.getImageWritersByFormatName("jpeg").next();
        ImageWriteParam param = writer.getDefaultWriteParam();
        param.setCompressionMode(ImageWriteParam.MODE_EXPLICIT);
        param.setCompressionQuality(0.95f);
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (ImageOutputStream out = ImageIO.createImageOutputStream(bytes)) {
            writer.setOutput(out);
            writer.write(null, new IIOImage(img, null, null), param);
        } finally {
            writer.dispose();
        }
        return bytes.toByteArray();
    }

    /** Grey picture with a red block in its top-left corner. */
    private static byte[] markerJpeg(int w, int h) throws IOException {
        BufferedImage img = new BufferedImage(w, h, BufferedImage.TYPE_INT_RGB);
        Graphics2D g = img.createGraphics();
        g.setColor(new Color(128, 128, 128));
        g.fillRect(0, 0, w, h);
        g.setColor(new Color(230, 20, 20));
        g.fillRect(0, 0, w / 4, h / 4);
        g.dispose();
        return jpegBytes(img);
    }

    private static boolean isRed(int rgb) {
        int r = (rgb >> 16) & 255, g = (rgb >> 8) & 255, b = rgb & 255;
        return r > 180 && g < 80 && b < 80;
    }

    private static boolean isGrey(int rgb) {
        int r = (rgb >> 16) & 255, g = (rgb >> 8) & 255, b = rgb & 255;
        return Math.abs(r - 128) < 30 && Math.abs(g - 128) < 30 && Math.abs(b - 128) < 30;
    }

    // ---- tests ---------------------------------------------------------------------------

    private static final int[] ROTATIONS = {0, 90, 180, 270};

    /** The four photos, two from files and two from bytes, at every rotation. */
    public static void testPhotosFromFilesAndBytesAtEveryRotation() throws Throwable {
        for (int rotation : ROTATIONS) {
            FeatureGifEncoder gif = new FeatureGifEncoder();
            File out = Harness.scratch("gif_photos_" + rotation + ".gif");
            Harness.checkEquals(0, gif.init(out.getPath(), 320, 240, 1, 125, true, rotation), "init at " + rotation);
            for (int i = 0; i < PHOTOS.length; ++i) {
                File photo = Harness.fixture(PHOTOS[i]);
                int rc = (i % 2 == 0) ? gif.addFrameFromFile(photo.getPath())
                                      : gif.addFrameFromBuffer(Harness.readBytes(photo));
                Harness.checkEquals(0, rc, PHOTOS[i] + " at " + rotation);
            }
            Harness.checkEquals(0, gif.close(), "close");
            boolean swap = rotation == 90 || rotation == 270;
            checkAnimation(readGif(out), 4, swap ? 240 : 320, swap ? 320 : 240, 12, "rotation " + rotation);
        }
    }

    /** The red corner block lands where a clockwise turn puts it. */
    public static void testMarkerShowsTheTurn() throws Throwable {
        final int w = 160, h = 120;
        byte[] jpeg = markerJpeg(w, h);
        File jpegFile = Harness.scratch("gif_marker.jpg");
        java.nio.file.Files.write(jpegFile.toPath(), jpeg);
        for (int rotation : ROTATIONS) {
            for (int fromFile = 0; fromFile < 2; ++fromFile) {
                FeatureGifEncoder gif = new FeatureGifEncoder();
                File out = Harness.scratch("gif_marker_" + rotation + "_" + fromFile + ".gif");
                Harness.checkEquals(0, gif.init(out.getPath(), w, h, 0, 200, true, rotation), "init");
                int rc = fromFile == 1 ? gif.addFrameFromFile(jpegFile.getPath()) : gif.addFrameFromBuffer(jpeg);
                Harness.checkEquals(0, rc, "add");
                Harness.checkEquals(0, gif.close(), "close");
                List<GifFrame> frames = readGif(out);
                boolean swap = rotation == 90 || rotation == 270;
                int fw = swap ? h : w, fh = swap ? w : h;
                checkAnimation(frames, 1, fw, fh, 20, "marker at " + rotation);
                BufferedImage img = frames.get(0).image;
                // Sample just inside each corner: top-left, top-right, bottom-right, bottom-left.
                int[] corner = {img.getRGB(4, 4), img.getRGB(fw - 5, 4), img.getRGB(fw - 5, fh - 5), img.getRGB(4, fh - 5)};
                int red = rotation / 90;   // clockwise: the top-left corner moves one corner on per 90 degrees
                for (int c = 0; c < 4; ++c) {
                    String what = "rotation " + rotation + (fromFile == 1 ? " (file)" : " (bytes)") + ", corner " + c
                            + String.format(" rgb %06x", corner[c] & 0xFFFFFF);
                    if (c == red) Harness.check(isRed(corner[c]), what + " is red");
                    else Harness.check(isGrey(corner[c]), what + " is grey");
                }
            }
        }
    }

    /**
     * Each photo on its own GIF at half size, with the per-frame palette of both algorithms
     * the Java side can pick (0 median cut, 1 and above NeuQuant) and with the fixed
     * palette: PSNR against ImageIO's decode of the photo scaled here. Algorithm 5 makes
     * the same file as 1, and -3 the same as 0.
     */
    public static void testColoursAgainstTheScaledSource() throws Throwable {
        String[] names = {"median cut", "NeuQuant"};
        for (int mode = 0; mode < 3; ++mode) {
            boolean palette = mode < 2;
            int algorithm = mode == 1 ? 1 : 0;
            double worst = Double.POSITIVE_INFINITY, sum = 0;
            for (String name : PHOTOS) {
                File photo = Harness.fixture(name);
                BufferedImage src = ImageIO.read(photo);
                int w = (src.getWidth() + 1) / 2, h = (src.getHeight() + 1) / 2;
                FeatureGifEncoder gif = new FeatureGifEncoder();
                File out = Harness.scratch("gif_colour_" + mode + "_" + name + ".gif");
                Harness.checkEquals(0, gif.init(out.getPath(), w, h, algorithm, 100, palette, 0), "init");
                Harness.checkEquals(0, gif.addFrameFromFile(photo.getPath()), "add " + name);
                Harness.checkEquals(0, gif.close(), "close");
                List<GifFrame> frames = readGif(out);
                checkAnimation(frames, 1, w, h, 10, name);
                double psnr = Harness.psnr(rgb(frames.get(0).image), resizeRgb(src, w, h));
                System.out.printf("  %-12s %-14s %dx%d PSNR %.2f dB%n", palette ? names[algorithm] : "uniform", name, w, h, psnr);
                worst = Math.min(worst, psnr);
                sum += psnr;
                if (palette) {
                    // The Java road passes 1 for every algorithm of 1 or more, else 0.
                    File same = Harness.scratch("gif_colour_same.gif");
                    Harness.checkEquals(0, gif.init(same.getPath(), w, h, algorithm == 1 ? 5 : -3, 100, true, 0), "init");
                    Harness.checkEquals(0, gif.addFrameFromFile(photo.getPath()), "add");
                    Harness.checkEquals(0, gif.close(), "close");
                    Harness.check(Arrays.equals(Harness.readBytes(out), Harness.readBytes(same)),
                                  "algorithm " + (algorithm == 1 ? 5 : -3) + " gives the file of " + algorithm);
                }
            }
            System.out.printf("%s: mean %.2f dB, worst %.2f dB%n", palette ? names[algorithm] : "uniform 6x7x6",
                              sum / PHOTOS.length, worst);
            Harness.checkAtLeast(palette ? 30.0 : 22.0, worst, (palette ? names[algorithm] : "uniform") + " worst PSNR");
        }
    }

    public static void testInitRefusals() throws Throwable {
        FeatureGifEncoder gif = new FeatureGifEncoder();
        File out = Harness.scratch("gif_refused.gif");
        Harness.checkEquals(-1, gif.init(out.getPath(), 64, 0, 0, 100, true, 0), "height 0");
        Harness.checkEquals(-1, gif.init(out.getPath(), 0, 48, 0, 100, true, 90), "width 0");
        Harness.check(!out.exists(), "a refused size opens no file");
        Harness.checkEquals(-2, gif.init(null, 64, 48, 0, 100, true, 0), "null path");
        File noDir = new File(Harness.scratch("gif_no_such_dir"), "x.gif");
        Harness.checkEquals(-3, gif.init(noDir.getPath(), 64, 48, 0, 100, true, 0), "file cannot be created");
        Harness.checkEquals(-4, gif.addFrameFromFile(Harness.fixture(PHOTOS[0]).getPath()), "no encoder after a failed init");
        Harness.checkEquals(0, gif.close(), "close after a failed init");
        // A frame size the GIF format cannot hold: the encoder refuses it.
        Harness.checkEquals(-3, gif.init(out.getPath(), 70000, 48, 0, 100, true, 0), "width above 65535");
        Harness.checkEquals(0, gif.close(), "close");
    }

    public static void testFrameRefusals() throws Throwable {
        FeatureGifEncoder gif = new FeatureGifEncoder();
        Harness.checkEquals(-4, gif.addFrameFromFile(Harness.fixture(PHOTOS[0]).getPath()), "file before init");
        Harness.checkEquals(-4, gif.addFrameFromBuffer(Harness.readBytes(Harness.fixture(PHOTOS[0]))), "bytes before init");
        File out = Harness.scratch("gif_frames_refused.gif");
        Harness.checkEquals(0, gif.init(out.getPath(), 96, 64, 1, 100, true, 0), "init");
        Harness.checkEquals(-4, gif.addFrameFromBuffer(null), "null array");
        Harness.checkEquals(-5, gif.addFrameFromFile(null), "null path");
        byte[] notJpeg = "these bytes are not a JPEG picture".getBytes(StandardCharsets.US_ASCII);
        int rc = gif.addFrameFromBuffer(notJpeg);
        Harness.check(rc > 0, "non-JPEG bytes give the decoder's error, got " + rc);
        Harness.checkEquals(2, gif.addFrameFromFile(Harness.scratch("gif_missing.jpg").getPath()), "missing file");
        Harness.checkEquals(2, gif.addFrameFromBuffer(new byte[0]), "empty array");
        Harness.checkEquals(0, gif.addFrameFromFile(Harness.fixture(PHOTOS[1]).getPath()), "good frame");
        Harness.checkEquals(0, gif.close(), "close");
        Harness.checkEquals(0, gif.close(), "second close");
        checkAnimation(readGif(out), 1, 96, 64, 10, "only the good frame");
        Harness.checkEquals(-4, gif.addFrameFromFile(Harness.fixture(PHOTOS[1]).getPath()), "after close");

        // A rotation the platform cannot turn by refuses the frame.
        File odd = Harness.scratch("gif_rotation_45.gif");
        Harness.checkEquals(0, gif.init(odd.getPath(), 96, 64, 1, 100, true, 45), "init at 45 degrees");
        Harness.check(gif.addFrameFromFile(Harness.fixture(PHOTOS[1]).getPath()) > 0, "45 degrees refuses the frame");
        Harness.checkEquals(0, gif.close(), "close");
    }

    /** init and close without frames leave a complete GIF without images. */
    public static void testNoFrameLeavesAnEmptyGif() throws Throwable {
        FeatureGifEncoder gif = new FeatureGifEncoder();
        File out = Harness.scratch("gif_empty.gif");
        Harness.checkEquals(0, gif.init(out.getPath(), 64, 48, 0, 100, true, 0), "init");
        Harness.checkEquals(0, gif.close(), "close");
        Harness.checkEquals(33, Harness.readBytes(out).length, "head and trailer");
        Harness.checkEquals(0, readGif(out).size(), "frames");
    }

    /** A second init finishes the open GIF: both files are complete. */
    public static void testSecondInitFinishesTheFirstGif() throws Throwable {
        FeatureGifEncoder gif = new FeatureGifEncoder();
        File first = Harness.scratch("gif_first.gif");
        File second = Harness.scratch("gif_second.gif");
        Harness.checkEquals(0, gif.init(first.getPath(), 80, 60, 0, 300, true, 0), "first init");
        Harness.checkEquals(0, gif.addFrameFromFile(Harness.fixture(PHOTOS[2]).getPath()), "frame 1");
        Harness.checkEquals(0, gif.addFrameFromFile(Harness.fixture(PHOTOS[3]).getPath()), "frame 2");
        // Refused inits leave the open GIF alone.
        Harness.checkEquals(-1, gif.init(second.getPath(), 80, 0, 0, 300, true, 0), "refused size");
        Harness.checkEquals(0, gif.addFrameFromFile(Harness.fixture(PHOTOS[0]).getPath()), "frame 3");
        Harness.checkEquals(0, gif.init(second.getPath(), 50, 40, 1, 40, true, 90), "second init");
        checkAnimation(readGif(first), 3, 80, 60, 30, "first GIF");
        Harness.checkEquals(0, gif.addFrameFromFile(Harness.fixture(PHOTOS[0]).getPath()), "frame of the second");
        Harness.checkEquals(0, gif.close(), "close");
        checkAnimation(readGif(second), 1, 40, 50, 4, "second GIF");
    }

    /** 500 frames are accepted, the 501st is refused with 2, and the file holds 500. */
    public static void testFiveHundredFrames() throws Throwable {
        BufferedImage img = new BufferedImage(32, 24, BufferedImage.TYPE_INT_RGB);
        Graphics2D g = img.createGraphics();
        g.setColor(Color.ORANGE);
        g.fillRect(0, 0, 32, 24);
        g.dispose();
        byte[] jpeg = jpegBytes(img);
        FeatureGifEncoder gif = new FeatureGifEncoder();
        File out = Harness.scratch("gif_500.gif");
        Harness.checkEquals(0, gif.init(out.getPath(), 16, 12, 0, 20, false, 180), "init");
        for (int i = 0; i < 500; ++i) Harness.checkEquals(0, gif.addFrameFromBuffer(jpeg), "frame " + i);
        Harness.checkEquals(2, gif.addFrameFromBuffer(jpeg), "frame 501");
        Harness.checkEquals(0, gif.close(), "close");
        checkAnimation(readGif(out), 500, 16, 12, 2, "500 frames");
    }

    // ---- log lines -----------------------------------------------------------------------

    /** Runs the natives in a child JVM and returns its log lines of tag libvireliq. */
    public static final class LogChild {
        public static void main(String[] args) {
            FeatureGifEncoder gif = new FeatureGifEncoder();
            String photo = args[1];
            int[] rc = new int[8];
            rc[0] = gif.addFrameFromFile(photo);
            rc[1] = gif.init(args[0], 64, 48, 3, 125, true, 90);
            rc[2] = gif.addFrameFromFile(photo);
            rc[3] = gif.addFrameFromBuffer(new byte[] {1, 2, 3});
            rc[4] = gif.addFrameFromBuffer(null);
            rc[5] = gif.close();
            rc[6] = gif.init(args[0] + ".second.gif", 70000, 48, 0, 100, false, 0);
            rc[7] = gif.close();
            StringBuilder sb = new StringBuilder("RESULTS");
            for (int v : rc) sb.append(' ').append(v);
            System.out.println(sb);
        }
    }

    public static void testLogLinesLevelsAndResults() throws Throwable {
        File out = Harness.scratch("gif_log.gif");
        String photo = Harness.fixture(PHOTOS[1]).getPath();
        List<String> cmd = new ArrayList<>(Arrays.asList(
                new File(System.getProperty("java.home"), "bin/java").getPath(), "-Xcheck:jni",
                "-Djava.library.path=" + System.getProperty("java.library.path"),
                "-cp", System.getProperty("java.class.path"), LogChild.class.getName(), out.getPath(), photo));
        ProcessBuilder pb = new ProcessBuilder(cmd);
        Process p = pb.start();
        p.getOutputStream().close();
        byte[] stdout, stderr;
        try (InputStream o = p.getInputStream(); InputStream e = p.getErrorStream()) {
            ByteArrayOutputStream eb = new ByteArrayOutputStream();
            Thread t = new Thread(() -> {
                try {
                    e.transferTo(eb);
                } catch (IOException ignored) {
                }
            });
            t.start();
            stdout = o.readAllBytes();
            t.join();
            stderr = eb.toByteArray();
        }
        Harness.checkEquals(0, p.waitFor(), "child exit code");
        String err = new String(stderr, StandardCharsets.UTF_8);
        Harness.check(!err.contains("in native method"), "-Xcheck:jni in the child: " + err);
        String results = null;
        for (String line : new String(stdout, StandardCharsets.UTF_8).split("\n"))
            if (line.startsWith("RESULTS ")) results = line;
        Harness.checkNotNull(results, "child results");
        String[] rc = results.substring(8).trim().split(" ");
        Harness.checkEquals("-4 0 0", rc[0] + " " + rc[1] + " " + rc[2], "results of add, init, add");
        Harness.check(Integer.parseInt(rc[3]) > 0, "non-JPEG bytes: decoder error, got " + rc[3]);
        Harness.checkEquals("-4 0 -3 0", rc[4] + " " + rc[5] + " " + rc[6] + " " + rc[7], "results of the rest");

        List<String> lines = new ArrayList<>();
        for (String line : new String(stderr, StandardCharsets.UTF_8).split("\n"))
            if (line.contains(" libvireliq: ")) lines.add(line);
        String p0 = "V libvireliq: Java_com_mervox_camera_lensrig_FeatureGifEncoder_";
        String[] expected = {
            p0 + "addFrameFromFile start",
            "V libvireliq: addFrameFromFile invalid handler",
            p0 + "init start",
            "V libvireliq: GetRotateDegree rotate needed",
            "V libvireliq: " + out.getPath(),
            "V libvireliq: getPMCM() not NULL",
            "V libvireliq: init result=0",
            p0 + "addFrameFromFile start",
            "V libvireliq: addFrameFromFile inImage=" + photo,
            "V libvireliq: addFrameFromFile result=0",
            p0 + "addFrameFromBuffer start",
            "V libvireliq: LoadOneFrameFromBuffer failed",
            "V libvireliq: addFrameFromBuffer result=" + rc[3],
            p0 + "addFrameFromBuffer start",
            "V libvireliq: addFrameFromByte invalid handler",
            p0 + "close start",
            p0 + "init start",
            "V libvireliq: " + out.getPath() + ".second.gif",
            "V libvireliq: getPMCM() not NULL",
            "V libvireliq: MdUtilsAGIFEncode_Create failed",
            "V libvireliq: init result=2",
            p0 + "close start",
        };
        Harness.checkEquals(String.join("\n", expected), String.join("\n", lines), "log lines");
        // The GIF holds the one photo, turned.
        checkAnimation(readGif(out), 1, 48, 64, 12, "the logged GIF");
    }
}
