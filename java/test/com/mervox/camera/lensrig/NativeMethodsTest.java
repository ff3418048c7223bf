package com.mervox.camera.lensrig;

import android.graphics.Rect;
import android.hardware.Camera;
import com.mervox.camera.lensrig.testing.Harness;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The three feature classes declare exactly the 18 native methods the library exports
 * (names, argument and result types, instance methods), and the library loads into a JVM.
 */
public final class NativeMethodsTest {
    public static void main(String[] args) {
        Harness.run(NativeMethodsTest.class, args);
    }

    private static final Class<?> I = int.class;

    private static final Object[][] NATIVES = {
        {FeatureBeauty.class, "beautyInit", I, new Class<?>[] {}},
        {FeatureBeauty.class, "beautyUninit", I, new Class<?>[] {}},
        {FeatureBeauty.class, "registerImage", I,
            new Class<?>[] {String.class, String.class, I, I, I, I}},
        {FeatureBeauty.class, "applyBeauty", I, new Class<?>[] {I, I, I, I, I, I, I, I}},
        {FeatureBeauty.class, "applyBeautyThumbnail", I, new Class<?>[] {I, I, I, I, I, I, I, I}},
        {FeatureBeauty.class, "setSelfieFacesList", I, new Class<?>[] {Rect[].class, I, I}},
        {FeatureBeauty.class, "getBeautyFaceCount", I, new Class<?>[] {}},
        {FeatureBeauty.class, "getBeautyFaceInfo", Camera.Face[].class, new Class<?>[] {}},
        {FeatureGifEncoder.class, "init", I,
            new Class<?>[] {String.class, I, I, I, I, boolean.class, I}},
        {FeatureGifEncoder.class, "addFrameFromFile", I, new Class<?>[] {String.class}},
        {FeatureGifEncoder.class, "addFrameFromBuffer", I, new Class<?>[] {byte[].class}},
        {FeatureGifEncoder.class, "close", I, new Class<?>[] {}},
        {FeatureDefocus.class, "init", I, new Class<?>[] {I, I}},
        {FeatureDefocus.class, "nativeAddPicFromJpegBuffer", I, new Class<?>[] {byte[].class, I, I, I}},
        {FeatureDefocus.class, "getSecondImageFocusRect", int[].class, new Class<?>[] {I, I, I, I, I, I}},
        {FeatureDefocus.class, "doDefocus", I, new Class<?>[] {String.class, I, I}},
        {FeatureDefocus.class, "nativeReleaseLib", void.class, new Class<?>[] {}},
        {FeatureDefocus.class, "getLibraryVersion", String.class, new Class<?>[] {}},
    };

    public static void testEveryNativeIsDeclaredWithItsSignature() throws Exception {
        for (Object[] row : NATIVES) {
            Class<?> cls = (Class<?>) row[0];
            String name = (String) row[1];
            Method m = cls.getDeclaredMethod(name, (Class<?>[]) row[3]);
            String what = cls.getSimpleName() + "." + name;
            Harness.check(Modifier.isNative(m.getModifiers()), what + " is native");
            Harness.check(Modifier.isPublic(m.getModifiers()), what + " is public");
            Harness.check(!Modifier.isStatic(m.getModifiers()), what + " is an instance method");
            Harness.checkEquals(row[2], m.getReturnType(), what + " result type");
        }
    }

    public static void testNoOtherNativeMethods() {
        List<String> declared = new ArrayList<>();
        for (Class<?> cls : Arrays.asList(FeatureBeauty.class, FeatureGifEncoder.class, FeatureDefocus.class))
            for (Method m : cls.getDeclaredMethods())
                if (Modifier.isNative(m.getModifiers())) declared.add(cls.getSimpleName() + "." + m.getName());
        Harness.checkEquals(NATIVES.length, declared.size(), "native methods declared " + declared);
    }

    public static void testLibraryLoadsIntoTheJvm() {
        // Each class loads libvireliq.so in its static initialiser.
        Harness.checkNotNull(new FeatureBeauty(), "FeatureBeauty");
        Harness.checkNotNull(new FeatureGifEncoder(), "FeatureGifEncoder");
        Harness.checkNotNull(new FeatureDefocus(), "FeatureDefocus");
    }
}
