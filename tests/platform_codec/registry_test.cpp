// Component registry and the image-encoder calls that dispatch through it.
#include <gtest/gtest.h>

#include <vector>

#include "codec_test_util.h"

using namespace codectest;

namespace {

// A fake encoder component that records what the platform hands it.
struct FakeLog {
    // Most fields record what arrived. create_result and destroy_result work the other way: a test
    // sets them to choose what the fake returns.
    int creates = 0, destroys = 0;
    MHandle stream = nullptr;
    int32_t width = 0, height = 0;
    uint32_t format = 0;
    std::vector<uint32_t> props;
    std::vector<uint32_t> prop_values;
    int32_t rows_seen = 0;
    int32_t create_result = 0;
    int32_t destroy_result = 0;
};
// The component functions are plain function pointers without a context of their own, so the log
// is a global. Its address doubles as the component state, which lets the fakes check that they
// get back the state they handed out.
FakeLog g_fake;

int32_t FakeCreate(MHandle stream, int32_t w, int32_t h, uint32_t format, void** state) {
    ++g_fake.creates;
    g_fake.stream = stream;
    g_fake.width = w;
    g_fake.height = h;
    g_fake.format = format;
    // A failing create is still counted and logged, but leaves *state unwritten.
    if (g_fake.create_result != 0) return g_fake.create_result;
    *state = &g_fake;
    return 0;
}
int32_t FakeSetProp(void* state, uint32_t id, const void* value, uint32_t size) {
    EXPECT_EQ(state, &g_fake);
    g_fake.props.push_back(id);
    // The value is read as a number when it is 4 bytes long. Otherwise its size is stored instead,
    // so prop_values keeps the same indexes as props.
    g_fake.prop_values.push_back(size == 4 ? *static_cast<const uint32_t*>(value) : size);
    return 0;
}
int32_t FakeScanlines(void* state, uint8_t* const*, const int32_t*, int32_t* rows) {
    EXPECT_EQ(state, &g_fake);
    // Leaving *rows unchanged reports the whole batch as taken.
    g_fake.rows_seen += *rows;
    return 0;
}
int32_t FakeDestroy(void* state) {
    EXPECT_EQ(state, &g_fake);
    ++g_fake.destroys;
    return g_fake.destroy_result;
}
// The entries are positional and must follow the member order of MEncoderOps: create, set
// property, scanlines, destroy.
const MEncoderOps kFakeOps = {FakeCreate, FakeSetProp, FakeScanlines, FakeDestroy};
// A factory returns the table of functions, not an encoder; the encoder state comes later from
// FakeCreate. The table is static, so the pointer stays valid.
const void* FakeFactory() { return &kFakeOps; }
// Stands for a component that is registered but can't supply its functions.
const void* NullFactory() { return nullptr; }

constexpr uint32_t kFakeCodec = 7;

}  // namespace

TEST(Registry, CreateDestroyAndArgumentErrors) {
    MComponentMgr r = nullptr;
    EXPECT_EQ(VL_ERR_INVALID_PARAM, PMCM_Create(nullptr, nullptr));
    // The first argument is the memory pool, as WorksInsideAPool uses it; null creates the
    // registry without one.
    ASSERT_EQ(0, PMCM_Create(nullptr, &r));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(VL_ERR_INVALID_PARAM, PMCM_RegisterEx(nullptr, 1, MCOMP_CLASS_DECODER, 2, 3, MDecoder_PJL2Create));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, PMCM_RegisterEx(r, 1, MCOMP_CLASS_DECODER, 2, 3, nullptr));
    // This call returns a count rather than an error code, so a null registry gives 0.
    EXPECT_EQ(0, PMCM_CountComponents(nullptr, MCOMP_CLASS_DECODER, 2));
    EXPECT_EQ(0, PMCM_Destroy(r));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, PMCM_Destroy(nullptr));
}

TEST(Registry, CountsByClassAndCodecTypeAndReplacesById) {
    Registry reg(false);
    // The count is taken first so that the last check can show that the later registrations left
    // the GIF entry alone.
    const int32_t gif_before = PMCM_CountComponents(reg.h, MCOMP_CLASS_ENCODER, MD_CODEC_GIF);
    EXPECT_EQ(0, PMCM_CountComponents(reg.h, MCOMP_CLASS_DECODER, MD_CODEC_JPEG));
    ASSERT_EQ(0, PMCM_RegisterEx(reg.h, 0x81001202u, MCOMP_CLASS_DECODER, 2, 3, MDecoder_PJL2Create));
    ASSERT_EQ(0, PMCM_RegisterEx(reg.h, 0x81002202u, MCOMP_CLASS_ENCODER, 2, 3, MEncoder_PJL2Create));
    ASSERT_EQ(0, PMCM_RegisterEx(reg.h, 0x81001802u, MCOMP_CLASS_EDITOR, 2, 3, MEditor_PJL2Create));
    EXPECT_EQ(1, PMCM_CountComponents(reg.h, MCOMP_CLASS_DECODER, 2));
    EXPECT_EQ(1, PMCM_CountComponents(reg.h, MCOMP_CLASS_ENCODER, 2));
    // Classes combine as bits, and an entry counts if its class is among them: one decoder, one
    // encoder and one editor make 3.
    EXPECT_EQ(3, PMCM_CountComponents(reg.h, MCOMP_CLASS_DECODER | MCOMP_CLASS_ENCODER | MCOMP_CLASS_EDITOR, 2));
    EXPECT_EQ(0, PMCM_CountComponents(reg.h, MCOMP_CLASS_DECODER, 9));
    // Registering an id again replaces its entry instead of adding one.
    ASSERT_EQ(0, PMCM_RegisterEx(reg.h, 0x81001202u, MCOMP_CLASS_DECODER, 2, 3, MDecoder_PJL2Create));
    EXPECT_EQ(1, PMCM_CountComponents(reg.h, MCOMP_CLASS_DECODER, 2));
    // Many components: the table grows and keeps the earlier ones.
    for (uint32_t i = 0; i < 40; ++i)
        ASSERT_EQ(0, PMCM_RegisterEx(reg.h, 0x1000 + i, MCOMP_CLASS_ENCODER, 100 + i, 0, FakeFactory));
    // The loop gives entry i the codec type 100 + i, so 139 is the last of the 40.
    EXPECT_EQ(1, PMCM_CountComponents(reg.h, MCOMP_CLASS_ENCODER, 139));
    EXPECT_EQ(1, PMCM_CountComponents(reg.h, MCOMP_CLASS_DECODER, 2));
    EXPECT_EQ(gif_before, PMCM_CountComponents(reg.h, MCOMP_CLASS_ENCODER, MD_CODEC_GIF));
}

TEST(Registry, EveryRegistryCarriesThePlatformGifEncoder) {
    Registry reg(false);
    EXPECT_EQ(1, PMCM_CountComponents(reg.h, MCOMP_CLASS_ENCODER, MD_CODEC_GIF));
}

TEST(Registry, OutOfMemoryIsAResult) {
    // The non-null start value makes the check below prove that a failed create clears the output.
    MComponentMgr r = reinterpret_cast<MComponentMgr>(1);
    MMemTestFailAfter(0);
    EXPECT_EQ(VL_ERR_NO_MEMORY, PMCM_Create(nullptr, &r));
    MMemTestFailAfter(-1);
    EXPECT_EQ(nullptr, r);

    Registry reg(false);
    const int32_t before = PMCM_CountComponents(reg.h, MCOMP_CLASS_ENCODER, kFakeCodec);
    int32_t last = 0;
    // With the failure armed at 0, a registration succeeds only if it needs no allocation. The
    // loop therefore uses up the spare entries and stops at the first one that needs a bigger
    // table; 64 is just an upper bound.
    for (uint32_t i = 0; i < 64 && last == 0; ++i) {
        MMemTestFailAfter(0);
        last = PMCM_RegisterEx(reg.h, 0x2000 + i, MCOMP_CLASS_ENCODER, kFakeCodec, 0, FakeFactory);
        MMemTestFailAfter(-1);
    }
    // Entries fit until the table must grow; then the registration fails cleanly.
    EXPECT_EQ(VL_ERR_NO_MEMORY, last);
    // The failed growth must not lose entries that were there before it.
    EXPECT_GE(PMCM_CountComponents(reg.h, MCOMP_CLASS_ENCODER, kFakeCodec), before);
}

TEST(Registry, WorksInsideAPool) {
    // The pool lives inside this vector, so the vector has to outlast both the registry and the
    // pool.
    std::vector<uint8_t> block(64 * 1024);
    MHandle pool = MMemMgrCreate(block.data(), uint32_t(block.size()));
    ASSERT_NE(nullptr, pool);
    MComponentMgr r = nullptr;
    ASSERT_EQ(0, PMCM_Create(pool, &r));
    // The ids 1 to 20 differ, so these are 20 separate entries and not replacements of one.
    for (uint32_t i = 0; i < 20; ++i)
        ASSERT_EQ(0, PMCM_RegisterEx(r, i + 1, MCOMP_CLASS_DECODER, 2, 3, MDecoder_PJL2Create));
    uint32_t used = 0, largest = 0;
    ASSERT_EQ(0, MMemGetStats(pool, &used, &largest));
    // Use above zero shows that the registry took its memory from the pool, and the zero after its
    // destruction shows that it gave everything back.
    EXPECT_GT(used, 0u);
    EXPECT_EQ(0, PMCM_Destroy(r));
    ASSERT_EQ(0, MMemGetStats(pool, &used, &largest));
    EXPECT_EQ(0u, used);
    MMemMgrDestroy(pool);
}

class ImageEncoderDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        // The registry and stream are new for each test, but the log is global and would carry
        // counts and forced results over from the test before.
        g_fake = FakeLog();
        ASSERT_EQ(0, PMCM_RegisterEx(reg.h, 0x9001, MCOMP_CLASS_ENCODER, kFakeCodec, 3, FakeFactory));
    }
    Registry reg;
    MemStream stream;
};

TEST_F(ImageEncoderDispatch, CallsReachTheComponentOfTheCodecType) {
    MHandle enc = nullptr;
    ASSERT_EQ(0, MIEnc_Create(reg.h, stream.h, kFakeCodec, 320, 240, MD_PAF_RGB24_B8G8R8, &enc));
    ASSERT_NE(nullptr, enc);
    EXPECT_EQ(1, g_fake.creates);
    EXPECT_EQ(stream.h, g_fake.stream);
    EXPECT_EQ(320, g_fake.width);
    EXPECT_EQ(240, g_fake.height);
    EXPECT_EQ(MD_PAF_RGB24_B8G8R8, g_fake.format);

    // Property 3 is the platform's own and does not reach the component.
    const uint32_t fmt = MD_PAF_RGB24_B8G8R8, delay = 12;
    EXPECT_EQ(0, MIEnc_SetProp(enc, MIENC_PROP_PIXEL_FORMAT, &fmt, 4));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIEnc_SetProp(enc, MIENC_PROP_PIXEL_FORMAT, nullptr, 4));
    EXPECT_EQ(0, MIEnc_SetProp(enc, 0x4001, &delay, 4));
    // Exactly one property arrived, so neither the valid nor the null pixel format call was passed
    // on.
    ASSERT_EQ(1u, g_fake.props.size());
    EXPECT_EQ(0x4001u, g_fake.props[0]);
    EXPECT_EQ(12u, g_fake.prop_values[0]);

    std::vector<uint8_t> px(320 * 3 * 240);
    // Packed RGB uses one plane of 3 bytes per pixel: 320 * 3 = 960 bytes per row. The other two
    // planes stay null with pitch 0.
    uint8_t* planes[3] = {px.data(), nullptr, nullptr};
    int32_t pitches[3] = {320 * 3, 0, 0};
    int32_t rows = 240;
    EXPECT_EQ(0, MIEnc_Scanlines(enc, planes, pitches, &rows));
    EXPECT_EQ(240, g_fake.rows_seen);

    // FakeDestroy reads this when it is called, so setting it after the create is early enough.
    g_fake.destroy_result = 0x1007;
    EXPECT_EQ(0x1007, MIEnc_Destroy(enc));   // the component's last word is passed on
    // The component is destroyed once, even though it returned an error.
    EXPECT_EQ(1, g_fake.destroys);
}

TEST_F(ImageEncoderDispatch, MissingComponentAndFailuresLeaveNoHandle) {
    MHandle enc = reinterpret_cast<MHandle>(1);
    EXPECT_EQ(MERR_NO_COMPONENT, MIEnc_Create(reg.h, stream.h, 9, 8, 8, MD_PAF_RGB24_B8G8R8, &enc));
    EXPECT_EQ(nullptr, enc);

    // The lookup finds this entry, but its factory returns null. The caller gets the same result
    // as for a codec type that isn't registered.
    ASSERT_EQ(0, PMCM_RegisterEx(reg.h, 0x9002, MCOMP_CLASS_ENCODER, 8, 3, NullFactory));
    // The handle is made non-null again before the call, or the null check after it would pass on
    // the earlier result.
    enc = reinterpret_cast<MHandle>(1);
    EXPECT_EQ(MERR_NO_COMPONENT, MIEnc_Create(reg.h, stream.h, 8, 8, 8, MD_PAF_RGB24_B8G8R8, &enc));
    EXPECT_EQ(nullptr, enc);

    g_fake.create_result = VL_ERR_UNSUPPORTED;
    enc = reinterpret_cast<MHandle>(1);
    EXPECT_EQ(VL_ERR_UNSUPPORTED, MIEnc_Create(reg.h, stream.h, kFakeCodec, 8, 8, 0x1234, &enc));
    EXPECT_EQ(nullptr, enc);
    // A component whose create failed has no state to release, so its destroy function must not be
    // called.
    EXPECT_EQ(0, g_fake.destroys);

    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIEnc_Create(nullptr, stream.h, kFakeCodec, 8, 8, 0, &enc));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIEnc_Create(reg.h, nullptr, kFakeCodec, 8, 8, 0, &enc));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIEnc_Create(reg.h, stream.h, kFakeCodec, 8, 8, 0, nullptr));
    int32_t rows = 1;
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIEnc_SetProp(nullptr, 1, &rows, 4));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIEnc_Scanlines(nullptr, nullptr, nullptr, &rows));
    EXPECT_EQ(VL_ERR_INVALID_PARAM, MIEnc_Destroy(nullptr));

    // The fake succeeds again, which leaves the failed allocation as the one cause of the error
    // below.
    g_fake.create_result = 0;
    MMemTestFailAfter(0);
    EXPECT_EQ(VL_ERR_NO_MEMORY, MIEnc_Create(reg.h, stream.h, kFakeCodec, 8, 8, 0, &enc));
    MMemTestFailAfter(-1);
    EXPECT_EQ(nullptr, enc);
}

TEST_F(ImageEncoderDispatch, BitmapCallsNeedARegistryAndAComponent) {
    YuvImage img(MD_PAF_NV21, 16, 16);
    // For the bitmap calls a missing registry is "not ready", while MIEnc_Create treats it as an
    // invalid argument.
    EXPECT_EQ(VL_ERR_NOT_READY, MdBitmapLoad(nullptr, stream.h, MD_CODEC_JPEG, &img.b));
    EXPECT_EQ(VL_ERR_NOT_READY, MdBitmapSave(nullptr, stream.h, MD_CODEC_JPEG, &img.b));
    Registry bare(false);
    EXPECT_EQ(MERR_NO_COMPONENT, MdBitmapLoad(bare.h, stream.h, MD_CODEC_JPEG, &img.b));
    EXPECT_EQ(MERR_NO_COMPONENT, MdBitmapSave(bare.h, stream.h, MD_CODEC_JPEG, &img.b));
    // Here the registry does have components, but none for codec type 9, so the match is made by
    // type and not by whether the registry is empty.
    EXPECT_EQ(MERR_NO_COMPONENT, MdBitmapLoad(reg.h, stream.h, 9, &img.b));
    EXPECT_EQ(MERR_NO_COMPONENT, MdBitmapSave(reg.h, stream.h, 9, &img.b));
}
