package com.mervox.camera.lensrig.testing;

import java.io.File;
import java.io.IOException;
import java.io.PrintWriter;
import java.io.StringWriter;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.file.Files;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.Objects;

/**
 * The test harness of the Java tests (no JUnit). A test class has public static void
 * no-argument methods whose names start with "test" and a main that hands itself over:
 *
 * <pre>
 * public final class FooTest {
 *     public static void main(String[] args) { Harness.run(FooTest.class, args); }
 *     public static void testSomething() { Harness.checkEquals(0, rc, "init result"); }
 * }
 * </pre>
 *
 * Every test method runs in name order; a failure prints its message and stack trace, the
 * run ends with the line "N passed, N failed" and exits with 1 when anything failed.
 * Arguments, when given, pick test methods by name. A test that calls {@link #skip}
 * counts as skipped, not as passed.
 */
public final class Harness {
    private Harness() {}

    /** Thrown by the checks. */
    public static final class CheckFailure extends AssertionError {
        private static final long serialVersionUID = 1L;

        CheckFailure(String message) {
            super(message);
        }
    }

    private static final class Skip extends RuntimeException {
        private static final long serialVersionUID = 1L;

        Skip(String reason) {
            super(reason);
        }
    }

    /** Runs the test methods of {@code testClass} and exits the JVM with the outcome. */
    public static void run(Class<?> testClass, String[] args) {
        List<Method> tests = new ArrayList<>();
        for (Method m : testClass.getDeclaredMethods()) {
            int mod = m.getModifiers();
            if (m.getName().startsWith("test") && Modifier.isPublic(mod) && Modifier.isStatic(mod)
                    && m.getParameterCount() == 0 && m.getReturnType() == void.class) {
                if (args.length == 0 || Arrays.asList(args).contains(m.getName())) tests.add(m);
            }
        }
        tests.sort(Comparator.comparing(Method::getName));
        int passed = 0;
        int failed = 0;
        int skipped = 0;
        for (Method m : tests) {
            String name = testClass.getSimpleName() + "." + m.getName();
            long t0 = System.nanoTime();
            Throwable problem = null;
            try {
                m.invoke(null);
            } catch (InvocationTargetException e) {
                problem = e.getCause();
            } catch (IllegalAccessException e) {
                problem = e;
            }
            long ms = (System.nanoTime() - t0) / 1_000_000;
            if (problem == null) {
                ++passed;
                System.out.println("PASS " + name + " (" + ms + " ms)");
            } else if (problem instanceof Skip) {
                ++skipped;
                System.out.println("SKIP " + name + ": " + problem.getMessage());
            } else {
                ++failed;
                System.out.println("FAIL " + name + ": " + problem);
                StringWriter trace = new StringWriter();
                problem.printStackTrace(new PrintWriter(trace));
                System.out.println(trace);
            }
        }
        if (tests.isEmpty()) {
            ++failed;
            System.out.println("FAIL " + testClass.getSimpleName() + ": no test methods");
        }
        if (skipped > 0) System.out.println(skipped + " skipped");
        System.out.println(passed + " passed, " + failed + " failed");
        System.out.flush();
        System.exit(failed == 0 ? 0 : 1);
    }

    // ---- checks -----------------------------------------------------------------------

    public static void fail(String message) {
        throw new CheckFailure(message);
    }

    /** Ends the running test as skipped (for example, a native method not built yet). */
    public static void skip(String reason) {
        throw new Skip(reason);
    }

    public static void check(boolean condition, String message) {
        if (!condition) fail(message);
    }

    public static void checkEquals(long expected, long actual, String what) {
        if (expected != actual) fail(what + ": expected " + expected + ", got " + actual);
    }

    public static void checkEquals(Object expected, Object actual, String what) {
        if (!Objects.equals(expected, actual))
            fail(what + ": expected " + expected + ", got " + actual);
    }

    public static void checkNull(Object value, String what) {
        if (value != null) fail(what + ": expected null, got " + value);
    }

    public static void checkNotNull(Object value, String what) {
        if (value == null) fail(what + ": expected a value, got null");
    }

    /** Checks value >= min (for figures such as PSNR). */
    public static void checkAtLeast(double min, double value, String what) {
        if (!(value >= min)) fail(what + ": expected at least " + min + ", got " + value);
    }

    /** A body that may throw anything. */
    public interface Body {
        void run() throws Throwable;
    }

    /** Runs body and checks that it throws {@code type}; returns what it threw. */
    public static <T extends Throwable> T checkThrows(Class<T> type, Body body, String what) {
        try {
            body.run();
        } catch (Throwable t) {
            if (type.isInstance(t)) return type.cast(t);
            fail(what + ": expected " + type.getSimpleName() + ", got " + t);
        }
        fail(what + ": expected " + type.getSimpleName() + ", nothing was thrown");
        return null;
    }

    /**
     * Runs a call of a native method; when its C side is not in the library yet
     * (UnsatisfiedLinkError), the test is skipped.
     */
    public static void needsNative(Body call) throws Throwable {
        try {
            call.run();
        } catch (UnsatisfiedLinkError e) {
            skip("native method not in the library yet: " + e.getMessage());
        }
    }

    // ---- files ------------------------------------------------------------------------

    /** The source tree (system property vl.source.dir, set by the build's test commands). */
    /**
     * Checks a valgrind log of a child JVM: it must hold a leak summary, and no record of
     * it (records are separated by blank lines) may be a leak, an invalid access or a use
     * of uninitialised memory that names libvireliq.so. The JVM's own records are ignored.
     */
    public static void checkValgrindLog(File log) throws IOException {
        String report = new String(Files.readAllBytes(log.toPath()), java.nio.charset.StandardCharsets.UTF_8);
        List<String> ours = new ArrayList<>();
        StringBuilder record = new StringBuilder();
        for (String line : report.split("\n")) {
            String body = line.replaceFirst("^==\\d+== ?", "");
            if (body.isEmpty()) {
                String r = record.toString();
                boolean problem = r.contains("definitely lost") || r.contains("indirectly lost")
                        || r.startsWith("Invalid ") || r.contains("uninitialised");
                if (problem && r.contains("libvireliq.so")) ours.add(r);
                record.setLength(0);
            } else {
                record.append(body).append('\n');
            }
        }
        check(report.contains("LEAK SUMMARY") || report.contains("All heap blocks were freed"),
                "valgrind wrote no leak summary:\n" + report);
        check(ours.isEmpty(), "valgrind found problems of the library:\n" + String.join("\n", ours));
    }

    public static File sourceDir() {
        return new File(property("vl.source.dir"));
    }

    /** The build tree (system property vl.binary.dir). */
    public static File binaryDir() {
        return new File(property("vl.binary.dir"));
    }

    /** A file of tests/fixtures/. */
    public static File fixture(String name) {
        return new File(new File(sourceDir(), "tests/fixtures"), name);
    }

    /** A fresh path in the build tree's java/scratch folder (the folder exists). */
    public static File scratch(String name) {
        File dir = new File(binaryDir(), "java/scratch");
        if (!dir.isDirectory() && !dir.mkdirs()) fail("cannot create " + dir);
        File f = new File(dir, name);
        if (f.exists() && !f.delete()) fail("cannot remove " + f);
        return f;
    }

    public static byte[] readBytes(File f) {
        try {
            return Files.readAllBytes(f.toPath());
        } catch (IOException e) {
            throw new CheckFailure("cannot read " + f + ": " + e);
        }
    }

    private static String property(String key) {
        String v = System.getProperty(key);
        if (v == null) fail("system property " + key + " is not set (run the tests through ctest)");
        return v;
    }

    // ---- images -----------------------------------------------------------------------

    /** PSNR in dB of two equally long sample arrays of 0..255 values (infinity when equal). */
    public static double psnr(double[] a, double[] b) {
        if (a.length != b.length || a.length == 0) fail("psnr: sizes " + a.length + " and " + b.length);
        double sse = 0;
        for (int i = 0; i < a.length; ++i) {
            double d = a[i] - b[i];
            sse += d * d;
        }
        if (sse == 0) return Double.POSITIVE_INFINITY;
        return 10.0 * Math.log10(255.0 * 255.0 * a.length / sse);
    }
}
