package com.mervox.camera.lensrig;

import com.mervox.camera.lensrig.testing.Harness;
import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import javax.imageio.ImageIO;

/**
 * The codec platform against an independent JPEG codec, Java's ImageIO, on the files that
 * vl_codec_samples writes (java/interop/codec_samples.cpp): NV21 decodes at sizes that are
 * not eighths of the source agree with ImageIO's decode resized here in double precision,
 * and the JPEG files of encodeJpeg read back with ImageIO at the right size and close to
 * the NV21 image they were made from.
 */
public final class CodecInteropTest {
    public static void main(String[] args) {
        Harness.run(CodecInteropTest.class, args);
    }

    /** Full-range BT.601 planes at full resolution (chroma too) or at 4:2:0. */
    private static final class Planes {
        final int w, h, cw, ch;
        final double[] y, u, v;

        Planes(int w, int h, int cw, int ch) {
            this.w = w;
            this.h = h;
            this.cw = cw;
            this.ch = ch;
            y = new double[w * h];
            u = new double[cw * ch];
            v = new double[cw * ch];
        }
    }

    private static File interop(String name) {
        String dir = System.getProperty("vl.interop.dir");
        if (dir == null) Harness.fail("vl.interop.dir is not set");
        File f = new File(dir, name);
        Harness.check(f.isFile(), "missing " + f + " (written by vl_codec_samples)");
        return f;
    }

    private static BufferedImage read(File f) throws IOException {
        BufferedImage img = ImageIO.read(f);
        Harness.checkNotNull(img, "ImageIO decode of " + f);
        return img;
    }

    /** JFIF YCbCr of every pixel, chroma at full resolution. */
    private static Planes ycc(BufferedImage img) {
        int w = img.getWidth(), h = img.getHeight();
        Planes p = new Planes(w, h, w, h);
        for (int yy = 0; yy < h; ++yy)
            for (int x = 0; x < w; ++x) {
                int rgb = img.getRGB(x, yy);
                double r = (rgb >> 16) & 255, g = (rgb >> 8) & 255, b = rgb & 255;
                int i = yy * w + x;
                p.y[i] = 0.299 * r + 0.587 * g + 0.114 * b;
                p.u[i] = -0.168736 * r - 0.331264 * g + 0.5 * b + 128;
                p.v[i] = 0.5 * r - 0.418688 * g - 0.081312 * b + 128;
            }
        return p;
    }

    private static Planes readNv21(File f, int w, int h) {
        byte[] bytes = Harness.readBytes(f);
        int cw = (w + 1) / 2, ch = (h + 1) / 2;
        Harness.checkEquals(w * h + 2 * cw * ch, bytes.length, "size of " + f.getName());
        Planes p = new Planes(w, h, cw, ch);
        for (int i = 0; i < w * h; ++i) p.y[i] = bytes[i] & 255;
        for (int i = 0; i < cw * ch; ++i) {
            p.v[i] = bytes[w * h + 2 * i] & 255;       // V first
            p.u[i] = bytes[w * h + 2 * i + 1] & 255;
        }
        return p;
    }

    /**
     * Separable resize in double precision: area averaging along an axis that shrinks,
     * centre-aligned linear interpolation along an axis that grows.
     */
    static double[] resize(double[] src, int sw, int sh, int dw, int dh) {
        double[] tmp = new double[dw * sh];
        for (int y = 0; y < sh; ++y) resize1(src, y * sw, 1, sw, tmp, y * dw, 1, dw);
        double[] out = new double[dw * dh];
        for (int x = 0; x < dw; ++x) resize1(tmp, x, dw, sh, out, x, dw, dh);
        return out;
    }

    private static void resize1(double[] s, int so, int ss, int n, double[] d, int dof, int ds, int m) {
        double scale = (double) n / m;
        for (int i = 0; i < m; ++i) {
            double acc;
            if (m <= n) {   // area of [i*scale, (i+1)*scale)
                double a = i * scale, b = (i + 1) * scale;
                acc = 0;
                for (int k = (int) Math.floor(a); k < Math.ceil(b) && k < n; ++k) {
                    double lo = Math.max(a, k), hi = Math.min(b, k + 1);
                    acc += (hi - lo) * s[so + k * ss];
                }
                acc /= (b - a);
            } else {
                double x = (i + 0.5) * scale - 0.5;
                x = Math.max(0, Math.min(n - 1, x));
                int k = Math.min((int) Math.floor(x), n - 2);
                double f = x - k;
                acc = n == 1 ? s[so] : s[so + k * ss] * (1 - f) + s[so + (k + 1) * ss] * f;
            }
            d[dof + i * ds] = acc;
        }
    }

    private static double[] round(double[] a) {
        double[] r = new double[a.length];
        for (int i = 0; i < a.length; ++i) r[i] = Math.max(0, Math.min(255, Math.rint(a[i])));
        return r;
    }

    private static void checkDecode(String name, int w, int h) throws IOException {
        Planes ours = readNv21(interop(name + "_" + w + "x" + h + ".nv21"), w, h);
        Planes ref = ycc(read(Harness.fixture(name + ".jpg")));
        String what = name + " at " + w + "x" + h;
        double py = Harness.psnr(ours.y, round(resize(ref.y, ref.w, ref.h, w, h)));
        double pu = Harness.psnr(ours.u, round(resize(ref.u, ref.w, ref.h, ours.cw, ours.ch)));
        double pv = Harness.psnr(ours.v, round(resize(ref.v, ref.w, ref.h, ours.cw, ours.ch)));
        System.out.printf("%s: PSNR Y %.2f dB, U %.2f dB, V %.2f dB%n", what, py, pu, pv);
        Harness.checkAtLeast(35, py, what + " luma PSNR");
        Harness.checkAtLeast(35, pu, what + " U PSNR");
        Harness.checkAtLeast(35, pv, what + " V PSNR");
    }

    public static void testDecodeToSizesOffTheEighthsAgreesWithImageIO() throws IOException {
        checkDecode("astronaut", 333, 250);
        checkDecode("astronaut", 1000, 1000);
        checkDecode("rocket", 640, 427);
    }

    private static void checkEncode(String stem, int w, int h) throws IOException {
        Planes src = readNv21(interop(stem + ".nv21"), w, h);
        BufferedImage img = read(interop("encode_" + stem + ".jpg"));
        Harness.checkEquals(w, img.getWidth(), stem + " encoded width");
        Harness.checkEquals(h, img.getHeight(), stem + " encoded height");
        Planes back = ycc(img);
        // ImageIO hands chroma back at full resolution: average it to 4:2:0 again.
        double[] u = new double[src.cw * src.ch], v = new double[src.cw * src.ch];
        for (int cy = 0; cy < src.ch; ++cy)
            for (int cx = 0; cx < src.cw; ++cx) {
                double su = 0, sv = 0;
                int n = 0;
                for (int yy = 2 * cy; yy < Math.min(h, 2 * cy + 2); ++yy)
                    for (int x = 2 * cx; x < Math.min(w, 2 * cx + 2); ++x) {
                        su += back.u[yy * w + x];
                        sv += back.v[yy * w + x];
                        ++n;
                    }
                u[cy * src.cw + cx] = su / n;
                v[cy * src.cw + cx] = sv / n;
            }
        double py = Harness.psnr(src.y, back.y);
        double pu = Harness.psnr(src.u, u);
        double pv = Harness.psnr(src.v, v);
        System.out.printf("encodeJpeg %s: PSNR Y %.2f dB, U %.2f dB, V %.2f dB%n", stem, py, pu, pv);
        Harness.checkAtLeast(38, py, stem + " luma PSNR after encodeJpeg");
        Harness.checkAtLeast(38, pu, stem + " U PSNR after encodeJpeg");
        Harness.checkAtLeast(38, pv, stem + " V PSNR after encodeJpeg");
    }

    public static void testEncodeJpegReadsBackWithImageIO() throws IOException {
        checkEncode("astronaut_333x250", 333, 250);
        checkEncode("rocket_640x427", 640, 427);
    }

    public static void testResizeOracleKeepsFlatImagesFlat() {
        // The oracle itself: a constant plane stays constant through both branches.
        double[] flat = new double[7 * 5];
        java.util.Arrays.fill(flat, 77.0);
        for (double d : resize(flat, 7, 5, 3, 11)) Harness.check(Math.abs(d - 77.0) < 1e-9, "flat " + d);
    }
}
