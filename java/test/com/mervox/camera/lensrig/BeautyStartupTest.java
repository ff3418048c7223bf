package com.mervox.camera.lensrig;

import com.mervox.camera.lensrig.testing.Harness;
import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.lang.ref.WeakReference;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;

/**
 * Start-up and release of the beautification feature from Java: repeated cycles with the
 * process's memory back where it started, release twice and before start-up, start-up
 * twice, the Java class cache on the stand-in classes (seen through class unloading: a
 * global reference the library keeps holds its class loader alive), and stand-in classes
 * that lack a field or constructor.
 *
 * <p>The class-loader and broken-class cases run in child JVMs (this class's main with a
 * "child-" argument), each with -Xcheck:jni, so that the library can be loaded by a class
 * loader of the test's own and the broken classes can come first on the class path.
 */
public final class BeautyStartupTest {
    public static void main(String[] args) throws Exception {
        if (args.length > 0 && args[0].startsWith("child-")) {
            System.exit(child(args[0]));
        }
        Harness.run(BeautyStartupTest.class, args);
    }

    private static final String PREFIX = "E BeautyJNI: ";

    // ---- in this JVM --------------------------------------------------------------------

    public static void testTwoHundredCyclesGiveTheMemoryBack() throws Exception {
        FeatureBeauty beauty = new FeatureBeauty();
        // A first cycle sets up what stays for the process (the JVM's own structures).
        Harness.checkEquals(0, beauty.beautyInit(), "first beautyInit");
        beauty.beautyUninit();
        long before = virtualSizeKb();
        for (int i = 0; i < 200; ++i) {
            Harness.checkEquals(0, beauty.beautyInit(), "beautyInit of cycle " + i);
            beauty.beautyUninit();
        }
        long after = virtualSizeKb();
        // Each start-up takes a 57,671,680-byte pool block: one left behind would show.
        // The address sanitizer keeps freed blocks in a quarantine (256 MB by default)
        // before it gives them back, so there only a leak in many cycles can be told.
        long limitKb = System.getenv("ASAN_OPTIONS") == null ? 57_671_680L / 1024 : 1L << 20;
        Harness.check(after - before < limitKb,
                "address space grew from " + before + " kB to " + after + " kB over 200 cycles");
    }

    /**
     * The same 200 cycles in a child JVM under valgrind: no block that the library
     * allocated may be lost, and no invalid access may pass through the library.
     */
    public static void testTwoHundredCyclesUnderValgrindLoseNoBlock() throws Exception {
        if (System.getenv("ASAN_OPTIONS") != null) {
            Harness.skip("sanitizer build: the C++ start-up tests run under the leak checker");
        }
        File valgrind = new File("/usr/bin/valgrind");
        if (!valgrind.canExecute()) Harness.skip("valgrind is not installed (scripts/install-deps.sh)");
        File log = Harness.scratch("beauty-cycles-valgrind.txt");
        List<String> tool = List.of(valgrind.getPath(), "--leak-check=full",
                "--show-leak-kinds=definite,indirect", "--error-limit=no", "--num-callers=30",
                "--log-file=" + log.getPath());
        Child c = runChild("child-cycles", null, tool, List.of("-Xint", "-XX:+UseSerialGC"));
        c.checkLine("cycles done");
        Harness.check(!c.output.contains(" failed: beautyInit "), "a start-up failed:\n" + c.output);
        Harness.checkValgrindLog(log);
    }

    public static void testUninitBeforeInitAndTwice() {
        FeatureBeauty beauty = new FeatureBeauty();
        beauty.beautyUninit();
        Harness.checkEquals(0, beauty.beautyInit(), "beautyInit");
        beauty.beautyUninit();
        beauty.beautyUninit();
        Harness.checkEquals(0, beauty.beautyInit(), "beautyInit after a double release");
        beauty.beautyUninit();
    }

    public static void testInitTwiceKeepsWorking() {
        FeatureBeauty beauty = new FeatureBeauty();
        Harness.checkEquals(0, beauty.beautyInit(), "first beautyInit");
        Harness.checkEquals(0, beauty.beautyInit(), "second beautyInit");
        beauty.beautyUninit();
        Harness.checkEquals(0, beauty.beautyInit(), "beautyInit after release");
        beauty.beautyUninit();
    }

    // ---- class cache, seen from child JVMs ---------------------------------------------

    public static void testClassCacheHoldsTheStandInsUntilRelease() throws Exception {
        // Control: while started, the cache keeps the stand-in classes (and their loader).
        Child kept = runChild("child-init-keep", null);
        kept.checkLine("init 0");
        kept.checkLine("unloaded false");
        // Released, nothing of the loader is held any more.
        Child released = runChild("child-init-release", null);
        released.checkLine("init 0");
        released.checkLine("unloaded true");
    }

    public static void testInitTwiceLeavesNoGlobalReferenceBehind() throws Exception {
        Child c = runChild("child-init-twice-release", null);
        c.checkLine("init 0");
        c.checkLine("init 0");
        c.checkLine("unloaded true");
        c.checkLog("D BeautyJNI: ###JNI error: Init_Pelinor ghBeautyMemMgr already exist");
    }

    public static void testStandInMissingAFieldOrConstructorFailsCleanly() throws Exception {
        String rect = "package android.graphics; public class Rect {"
                + " public int left, top, right, bottom; public Rect() {} }";
        String rectNoConstructor = "package android.graphics; public class Rect {"
                + " public int left, top, right, bottom; public Rect(int l) { left = l; } }";
        String pointNoY = "package android.graphics; public class Point { public int x; public Point() {} }";
        String faceNoMouth = "package android.hardware; public class Camera {"
                + " public static class Face { public android.graphics.Rect rect; public int score;"
                + " public int id; public android.graphics.Point leftEye, rightEye; public Face() {} } }";
        String faceScoreLong = "package android.hardware; public class Camera {"
                + " public static class Face { public android.graphics.Rect rect; public long score;"
                + " public int id; public android.graphics.Point leftEye, rightEye, mouth;"
                + " public Face() {} } }";
        Object[][] cases = {
            {"Point without y", pointNoY, "Point.java",
                "###JNI Error: Can't find android/graphics/Point.y"},
            {"Rect without its no-argument constructor", rectNoConstructor, "Rect.java",
                "###JNI Error: Can't find android/graphics/Rect.Rect()"},
            {"Camera$Face without mouth", faceNoMouth, "Camera.java",
                "###JNI Error: Can't find android/hardware/Camera$Face.mouth"},
            {"Camera$Face with a long score", faceScoreLong, "Camera.java",
                "###JNI Error: Can't find android/hardware/Camera$Face.score"},
        };
        for (Object[] c : cases) {
            String what = (String) c[0];
            File dir = compileStandIn(what.replaceAll("[^A-Za-z]", ""), (String) c[1], (String) c[2], rect);
            Child child = runChild("child-init-release", dir);
            child.checkLine("init -1");
            child.checkLog(PREFIX + c[3]);
            Harness.checkEquals(1, child.countLog(PREFIX + "###JNI Error: Can't find"),
                    what + ": one error line naming what is missing\n" + child.output);
            // No exception escaped beautyInit, and the release let go of every class kept
            // before the failure.
            child.checkLine("unloaded true");
        }
    }

    // ---- child side -----------------------------------------------------------------------

    /** Runs one child scenario through a class loader of its own; prints what it saw. */
    private static int child(String mode) throws Exception {
        if (mode.equals("child-cycles")) {
            FeatureBeauty beauty = new FeatureBeauty();
            for (int i = 0; i < 200; ++i) {
                int rc = beauty.beautyInit();
                if (rc != 0) System.out.println("cycle " + i + " failed: beautyInit " + rc);
                beauty.beautyUninit();
            }
            System.out.println("cycles done");
            return 0;
        }
        URL classes = new File(System.getProperty("vl.test.classes")).toURI().toURL();
        List<URL> urls = new ArrayList<>();
        String first = System.getProperty("vl.test.first");
        if (first != null) urls.add(new File(first).toURI().toURL());
        urls.add(classes);
        URLClassLoader loader = new URLClassLoader(urls.toArray(new URL[0]),
                ClassLoader.getPlatformClassLoader());
        Class<?> featureClass = loader.loadClass("com.mervox.camera.lensrig.FeatureBeauty");
        WeakReference<Class<?>> rect = new WeakReference<>(loader.loadClass("android.graphics.Rect"));
        Object beauty = featureClass.getConstructor().newInstance();
        Method init = featureClass.getMethod("beautyInit");
        Method uninit = featureClass.getMethod("beautyUninit");
        int inits = mode.equals("child-init-twice-release") ? 2 : 1;
        for (int i = 0; i < inits; ++i) {
            try {
                System.out.println("init " + init.invoke(beauty));
            } catch (java.lang.reflect.InvocationTargetException e) {
                System.out.println("init threw " + e.getCause());
            }
        }
        if (!mode.equals("child-init-keep")) uninit.invoke(beauty);
        // Forget every reference of ours to the loader and its classes.
        beauty = null;
        init = null;
        uninit = null;
        featureClass = null;
        loader.close();
        loader = null;
        boolean unloaded = false;
        for (int i = 0; i < 100 && !unloaded; ++i) {
            System.gc();
            Thread.sleep(20);
            unloaded = rect.get() == null;
        }
        System.out.println("unloaded " + unloaded);
        System.out.flush();
        return 0;
    }

    // ---- helpers ------------------------------------------------------------------------

    private static final class Child {
        final String output;
        final List<String> lines = new ArrayList<>();

        Child(String output) {
            this.output = output;
            for (String l : output.split("\n")) lines.add(l.trim());
        }

        void checkLine(String line) {
            Harness.check(lines.contains(line), "child printed no line \"" + line + "\":\n" + output);
        }

        void checkLog(String line) {
            Harness.check(lines.contains(line), "child logged no line \"" + line + "\":\n" + output);
        }

        int countLog(String prefix) {
            int n = 0;
            for (String l : lines) if (l.startsWith(prefix)) ++n;
            return n;
        }
    }

    /** A child JVM running {@code mode}, with {@code first} (or nothing) first on its loader's path. */
    private static Child runChild(String mode, File first) throws Exception {
        return runChild(mode, first, List.of(), List.of());
    }

    /** The same, started through {@code tool} (a command prefix) with extra JVM options. */
    private static Child runChild(String mode, File first, List<String> tool, List<String> jvmOptions)
            throws Exception {
        String java = new File(new File(System.getProperty("java.home"), "bin"), "java").getPath();
        String classes = System.getProperty("java.class.path");
        List<String> cmd = new ArrayList<>(tool);
        cmd.add(java);
        cmd.add("-Xcheck:jni");
        cmd.addAll(jvmOptions);
        cmd.add("-Djava.library.path=" + System.getProperty("java.library.path"));
        cmd.add("-Dvl.test.classes=" + classes);
        if (first != null) cmd.add("-Dvl.test.first=" + first.getPath());
        cmd.add("-cp");
        cmd.add(classes);
        cmd.add(BeautyStartupTest.class.getName());
        cmd.add(mode);
        ProcessBuilder pb = new ProcessBuilder(cmd).redirectErrorStream(true);
        String asan = System.getenv("ASAN_OPTIONS");
        if (asan != null) {
            // Under the address sanitizer the JVM itself, when it unloads a native library
            // together with its class loader, formats a log message from the library name
            // that dlclose has just freed. That report comes through an interceptor called
            // from libjvm.so and is not ours: suppress exactly that kind.
            File supp = Harness.scratch("beauty-asan-jvm.supp");
            Files.write(supp.toPath(), "interceptor_via_lib:libjvm.so\n".getBytes(StandardCharsets.UTF_8));
            pb.environment().put("ASAN_OPTIONS", asan + ":suppressions=" + supp.getPath());
        }
        Process p = pb.start();
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        try (InputStream in = p.getInputStream()) {
            in.transferTo(bytes);
        }
        if (!p.waitFor(400, TimeUnit.SECONDS)) {
            p.destroyForcibly();
            Harness.fail("child " + mode + " did not end");
        }
        String out = bytes.toString(StandardCharsets.UTF_8);
        Harness.checkEquals(0, p.exitValue(), "exit code of child " + mode + ":\n" + out);
        Harness.check(!out.contains("WARNING in native method") && !out.contains("FATAL ERROR in native method"),
                "the JNI checks complained in child " + mode + ":\n" + out);
        return new Child(out);
    }

    /**
     * Compiles a broken stand-in (and a sound Rect beside it, since the broken classes refer
     * to it) into a fresh folder of the build tree, against the real classes.
     */
    private static File compileStandIn(String name, String source, String fileName, String rect)
            throws IOException {
        File dir = new File(Harness.scratch("standin").getParentFile(), "standin-" + name);
        File src = new File(dir, "src");
        File out = new File(dir, "classes");
        deleteTree(dir);
        if (!src.mkdirs() || !out.mkdirs()) Harness.fail("cannot create " + dir);
        List<String> files = new ArrayList<>();
        files.add(write(src, fileName, source).getPath());
        if (!fileName.equals("Rect.java")) files.add(write(src, "Rect.java", rect).getPath());
        JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
        Harness.checkNotNull(javac, "the JDK's compiler");
        List<String> args = new ArrayList<>(List.of("-nowarn", "-d", out.getPath(),
                "-cp", System.getProperty("java.class.path")));
        args.addAll(files);
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        int rc = javac.run(null, null, err, args.toArray(new String[0]));
        Harness.checkEquals(0, rc, "compiling the stand-in " + name + ": " + err);
        return out;
    }

    private static File write(File dir, String name, String text) throws IOException {
        File f = new File(dir, name);
        Files.write(f.toPath(), text.getBytes(StandardCharsets.UTF_8));
        return f;
    }

    private static void deleteTree(File f) {
        File[] children = f.listFiles();
        if (children != null) for (File c : children) deleteTree(c);
        f.delete();
    }

    /** Virtual size of this process in kB (VmSize), 0 when it cannot be read. */
    private static long virtualSizeKb() throws IOException {
        for (String line : Files.readAllLines(new File("/proc/self/status").toPath())) {
            if (line.startsWith("VmSize:")) {
                return Long.parseLong(line.replaceAll("[^0-9]", ""));
            }
        }
        return 0;
    }
}
