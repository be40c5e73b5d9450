// The wave format record and how it is stored with a form.
#include "ComponentTestSupport.h"
#include "FormText.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(FormatRecord, ANewRecordHasNoFormat) {
    TQuavel_Format f;
    EXPECT_EQ(f.FormatData, nullptr);
    EXPECT_EQ(f.FormatSize, 0);
    EXPECT_EQ(f.OwnerWindow, 0u);
}

TEST(FormatRecord, SetSizeReallocatesKeepingTheBytesInFront) {
    TQuavel_Format f;
    SetBytes(&f, {1, 2, 3, 4});
    // Grows the block by far; only the first four bytes are checked, as nothing here fixes what
    // the new ones hold.
    f.SetSize(4000);
    EXPECT_EQ(f.FormatSize, 4000);
    EXPECT_EQ(Bytes(f.FormatData, f.FormatData + 4), (Bytes{1, 2, 3, 4}));
    f.SetSize(2);
    EXPECT_EQ(BytesOf(&f), (Bytes{1, 2}));
    f.SetSize(0);
    // Size zero brings the record back to the state of a new one: null pointer, no bytes.
    EXPECT_EQ(f.FormatData, nullptr);
    EXPECT_EQ(f.FormatSize, 0);
    SetBytes(&f, {9});
    // The refused size must leave the block as it was, which the next line checks.
    EXPECT_THROW(f.SetSize(-1), ERangeError);
    EXPECT_EQ(BytesOf(&f), Bytes{9});
}

TEST(FormatRecord, CopyFromTakesSizeAndBytesButNotTheOwnerWindow) {
    TQuavel_Format a, b;
    a.OwnerWindow = 5;
    b.OwnerWindow = 7;
    SetBytes(&b, StoredGsmBlock());
    a.CopyFrom(&b);
    EXPECT_EQ(BytesOf(&a), StoredGsmBlock());
    EXPECT_EQ(a.OwnerWindow, 5u);
    // Each record owns its block, so the copy has to be a new one.
    EXPECT_NE(a.FormatData, b.FormatData);
    // Copying a record onto itself must not free the block before reading it.
    a.CopyFrom(&a);
    EXPECT_EQ(BytesOf(&a), StoredGsmBlock());
    TQuavel_Format empty;
    a.CopyFrom(&empty);
    EXPECT_EQ(a.FormatData, nullptr);
    EXPECT_EQ(a.FormatSize, 0);
}

// The hex is in memory order, little-endian: 401F0000 is 0x1F40, 8000 Hz. Each block is 48 bytes
// on the first line and 2 on the second, 50 in all. The component and handler names must match
// those TComponentHost registers.
const char* StoredForm = R"(object Host1: TComponentHost
  object WaveIN1: TQuavelIN
    Active = False
    WaveFormat.RgnShape = {
      01000100401F0000803E0000020010000200400100000000000000000000000000000000000000000000000000000000
      0000}
    Buffers = 6
    ABufferTime = 0.2
    OnOpen = WaveIN1Open
    OnClose = WaveIN1Close
    OnData = WaveIn1Data
  end
  object WaveOut1: TQuavelOut
    Active = False
    WaveFormat.RgnShape = {
      31000100401F000059060000410000000200400100000000000000000000000000000000000000000000000000000000
      0000}
  end
end
)";

TEST_F(ComponentTest, StoredComponentsLoadTheirFormatsByteForByte) {
    ReadComponentFromBytes(Host.get(), ObjectTextToBinary(StoredForm));
    ASSERT_NE(Host->WaveIN1, nullptr);
    ASSERT_NE(Host->WaveOut1, nullptr);
    EXPECT_EQ(BytesOf(Host->WaveIN1->WaveFormat()), StoredPcmBlock());
    EXPECT_EQ(BytesOf(Host->WaveOut1->WaveFormat()), StoredGsmBlock());
    EXPECT_EQ(Host->WaveIN1->Buffers(), 6);
    EXPECT_EQ(Host->WaveIN1->ABufferTime(), 0.2);
    EXPECT_FALSE(Host->WaveIN1->Active());
    EXPECT_EQ(Host->WaveIN1->OnData.MethodName(), "WaveIn1Data");
    // The loaded record is the component's own, with the owner's window kept.
    EXPECT_EQ(Host->WaveIN1->WaveFormat()->OwnerWindow, Host->Handle());

    // Written out again: properties in declaration order, each block as it was.
    std::string text = ObjectBinaryToText(WriteComponentToBytes(Host.get()));
    // The expected text takes the form through the same binary and text conversions, so
    // differences in layout alone do not count.
    std::string again = ObjectBinaryToText(ObjectTextToBinary(StoredForm));
    EXPECT_EQ(text, again);
    EXPECT_LT(text.find("Active"), text.find("WaveFormat.RgnShape"));
    EXPECT_LT(text.find("WaveFormat.RgnShape"), text.find("Buffers"));
    EXPECT_LT(text.find("Buffers"), text.find("ABufferTime"));
    // WaveInHandle is a published property like the others, but it is not written to the form
    // here.
    EXPECT_EQ(text.find("WaveInHandle"), std::string::npos);
    EXPECT_EQ(text.find("WaveOutHandle"), std::string::npos);
}

TEST_F(ComponentTest, AnEmptyRecordIsStoredAsAZeroByteBlockAndReadsBackEmpty) {
    auto* in = new TQuavelIN(Host.get());
    // Reading the stream back sets the other host's WaveIN1 field through this name.
    in->SetName("WaveIN1");
    Bytes stream = WriteComponentToBytes(Host.get());
    std::string text = ObjectBinaryToText(stream);
    EXPECT_NE(text.find("WaveFormat.RgnShape = {}"), std::string::npos) << text;
    TComponentHost other(nullptr);
    ReadComponentFromBytes(&other, stream);
    ASSERT_NE(other.WaveIN1, nullptr);
    EXPECT_EQ(other.WaveIN1->WaveFormat()->FormatData, nullptr);
    EXPECT_EQ(other.WaveIN1->WaveFormat()->FormatSize, 0);
}

TEST_F(ComponentTest, AnEmptyStoredBlockLeavesAPresentFormatInPlace) {
    TQuavelIN in(Host.get());
    SetBytes(in.WaveFormat(), StoredGsmBlock());
    // Unlike CopyFrom, where an empty source empties the target, loading an empty block changes
    // nothing; the format set above stays.
    ReadComponentFromBytes(
        &in, ObjectTextToBinary("object WaveIN1: TQuavelIN\n  WaveFormat.RgnShape = {}\n  Buffers = 4\nend\n"));
    EXPECT_EQ(in.Buffers(), 4);  // the stream was read
    EXPECT_EQ(BytesOf(in.WaveFormat()), StoredGsmBlock());
}

}  // namespace
