// The frames between a remote serial port and the serial server: encoding, the line state bytes
// both ways, and the walk over received blocks that may end anywhere.
#include "client/vcom/vcom_frame.h"

#include <QTest>

// QTest columns and QFETCH carry values by their Qt metatype, so the frame type has to be known
// there before lists of it can be test data. The macro must stand at global scope, outside the
// anonymous namespace.
Q_DECLARE_METATYPE(VcomReceivedFrame)

namespace {

// Neighbouring bytes differ by 7 modulo 256, and the sequence repeats only after 256 bytes, so a
// dropped, doubled or shifted byte shows up in a comparison. The seed sets the first byte and
// keeps payloads apart.
QByteArray pattern(int size, int seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    for (int i = 0; i < size; ++i)
        bytes[i] = char((i * 7 + seed) & 0xFF);
    return bytes;
}

// Feeds the stream in pieces that end at the given offsets and gathers the frames.
QList<VcomReceivedFrame> walkInPieces(const QByteArray &stream, const QList<qsizetype> &cuts,
                                      VcomFrameWalker &walker)
{
    QList<VcomReceivedFrame> frames;
    qsizetype from = 0;
    // Cuts are absolute offsets into the stream, not block lengths, and must ascend.
    QList<qsizetype> ends = cuts;
    // The end of the stream closes the last block, so an empty list of cuts feeds everything at
    // once.
    ends.append(stream.size());
    for (qsizetype end : ends) {
        const VcomFrameWalker::Result result = walker.feed(stream.mid(from, end - from));
        // An empty list makes the caller's comparison fail, since the expected frames are never
        // empty.
        if (result.oversized)
            return {};
        frames.append(result.frames);
        from = end;
    }
    return frames;
}

} // namespace

class TestVcomFrame : public QObject
{
    Q_OBJECT
private slots:
    void encodes_data()
    {
        // The header is two length bytes, high byte first, then the line state. The length counts
        // the payload alone: 300 bytes give 01 2c, and a payload of none gives 00 00.
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<int>("lineState");
        QTest::addColumn<QByteArray>("header");
        QTest::newRow("line state only") << QByteArray() << 3 << QByteArray::fromHex("000003");
        QTest::newRow("two bytes, RTS") << QByteArray("AB") << 1 << QByteArray::fromHex("000201");
        QTest::newRow("256 bytes: high byte first") << pattern(256, 1) << 2 << QByteArray::fromHex("010002");
        QTest::newRow("300 bytes") << pattern(300, 2) << 0 << QByteArray::fromHex("012c00");
        QTest::newRow("the largest frame") << pattern(8192, 3) << 0 << QByteArray::fromHex("200000");
    }
    void encodes()
    {
        QFETCH(QByteArray, payload);
        QFETCH(int, lineState);
        QFETCH(QByteArray, header);
        QCOMPARE(VcomFrame::encode(payload, quint8(lineState)), header + payload);
    }

    // One byte over the limit of 8192 gives an empty result. It can't be mistaken for a frame,
    // because even one without payload has its 3 header bytes.
    void refusesAPayloadAboveTheLimit() { QVERIFY(VcomFrame::encode(pattern(8193, 0), 0).isEmpty()); }

    void localLineState_data()
    {
        QTest::addColumn<bool>("dtr");
        QTest::addColumn<bool>("rts");
        QTest::addColumn<int>("byte");
        // RTS is bit 0 and DTR is bit 1, so both high give 1 + 2 = 3.
        QTest::newRow("both low") << false << false << 0;
        QTest::newRow("RTS") << false << true << 1;
        QTest::newRow("DTR") << true << false << 2;
        QTest::newRow("both high") << true << true << 3;
    }
    void localLineState()
    {
        QFETCH(bool, dtr);
        QFETCH(bool, rts);
        QFETCH(int, byte);
        QCOMPARE(int(VcomFrame::localLineState(dtr, rts)), byte);
    }

    void deviceLines_data()
    {
        QTest::addColumn<int>("byte");
        QTest::addColumn<bool>("cts");
        QTest::addColumn<bool>("dsr");
        QTest::addColumn<bool>("dcd");
        QTest::newRow("none") << 0x00 << false << false << false;
        QTest::newRow("CTS") << 0x01 << true << false << false;
        QTest::newRow("DSR") << 0x02 << false << true << false;
        QTest::newRow("DCD") << 0x04 << false << false << true;
        QTest::newRow("all three") << 0x07 << true << true << true;
        // Only the low three bits carry CTS, DSR and DCD; 0xF8 has all the others set and must
        // read as no line.
        QTest::newRow("other bits are ignored") << 0xF8 << false << false << false;
        QTest::newRow("all bits") << 0xFF << true << true << true;
    }
    void deviceLines()
    {
        QFETCH(int, byte);
        QFETCH(bool, cts);
        QFETCH(bool, dsr);
        QFETCH(bool, dcd);
        // The outer parentheses keep the commas inside the braces from being taken as macro
        // argument separators.
        QCOMPARE(VcomFrame::deviceLines(quint8(byte)), (VcomFrame::DeviceLines{cts, dsr, dcd}));
    }

    // A stream of frames of every kind, cut into blocks in different ways: every frame arrives
    // whole, in order, and no byte is lost or repeated.
    void walksBlocksThatEndAnywhere_data()
    {
        QTest::addColumn<QList<VcomReceivedFrame>>("frames");
        QTest::addColumn<QList<qsizetype>>("cuts"); // block ends; the last block ends with the stream

        // Encoded, these frames end at offsets 9, 12, 315 and 319; the cuts below are chosen
        // against them. The explicit size 6 is needed because the data contains zero bytes, which
        // would otherwise end the string.
        const QList<VcomReceivedFrame> mixed{{0x01, QByteArray("\x01\x03\x00\x00\x00\x02", 6)},
                                             {0x07, QByteArray()},
                                             {0x02, pattern(300, 5)},
                                             {0x00, QByteArray("Z")}};
        // The first frame takes 3 + 8192 = 8195 bytes and the second 5, so the stream is 8200
        // bytes long.
        const QList<VcomReceivedFrame> largest{{0x04, pattern(8192, 9)}, {0x01, QByteArray("ok")}};

        QTest::newRow("two frames in one block")
            << QList<VcomReceivedFrame>{{0x01, QByteArray("first")}, {0x02, QByteArray("second")}}
            << QList<qsizetype>{};
        QTest::newRow("a zero-length frame alone")
            << QList<VcomReceivedFrame>{{0x05, QByteArray()}} << QList<qsizetype>{};
        QTest::newRow("mixed, whole") << mixed << QList<qsizetype>{};
        QTest::newRow("mixed, split inside the first header") << mixed << QList<qsizetype>{1};
        QTest::newRow("mixed, split after a length") << mixed << QList<qsizetype>{2};
        // This is offset 115: past the first frame (9), the empty one (3) and the third header
        // (3), then 100 bytes into its payload.
        QTest::newRow("mixed, split inside the long payload") << mixed << QList<qsizetype>{9 + 3 + 3 + 100};
        // Offsets 9 and 12 fall exactly between frames, 13 parts the two length bytes of the third
        // header, and 314 holds back the last byte of its payload.
        QTest::newRow("mixed, many small blocks") << mixed << QList<qsizetype>{3, 4, 5, 9, 12, 13, 200, 314};
        QTest::newRow("largest frame, split in its header") << largest << QList<qsizetype>{1};
        QTest::newRow("largest frame, header alone") << largest << QList<qsizetype>{3};
        QTest::newRow("largest frame, one byte missing") << largest << QList<qsizetype>{8194};
        QTest::newRow("largest frame in blocks of 8195") << largest << QList<qsizetype>{8195};
        // The last block, from 8000 on, holds the final 195 bytes of the large frame and the whole
        // second one.
        QTest::newRow("largest frame in blocks of 1000")
            << largest << QList<qsizetype>{1000, 2000, 3000, 4000, 5000, 6000, 7000, 8000};
    }
    void walksBlocksThatEndAnywhere()
    {
        QFETCH(QList<VcomReceivedFrame>, frames);
        QFETCH(QList<qsizetype>, cuts);
        QByteArray stream;
        for (const VcomReceivedFrame &frame : frames)
            stream += VcomFrame::encode(frame.payload, frame.lineState);

        VcomFrameWalker walker;
        QCOMPARE(walkInPieces(stream, cuts, walker), frames);
        // Nothing may be left over once the stream ends on a frame boundary.
        QCOMPARE(walker.pending(), 0);
    }

    // Two blocks, split at every offset of a stream with data, zero-length and line-state frames.
    void walksEverySplitOfAStream()
    {
        const QList<VcomReceivedFrame> frames{{0x03, QByteArray("request")},
                                              {0x00, QByteArray()},
                                              {0x06, pattern(40, 1)},
                                              {0x01, QByteArray("\x00", 1)}};
        QByteArray stream;
        for (const VcomReceivedFrame &frame : frames)
            stream += VcomFrame::encode(frame.payload, frame.lineState);
        // The stream is 60 bytes long. Both ends are included, so cuts 0 and 60 also feed an empty
        // block, first or last.
        for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
            // A fresh walker for each cut keeps one split from influencing the next.
            VcomFrameWalker walker;
            QCOMPARE(walkInPieces(stream, {cut}, walker), frames);
            QCOMPARE(walker.pending(), 0);
        }
    }

    void keepsAnIncompleteFrameWithoutYieldingIt()
    {
        VcomFrameWalker walker;
        const QByteArray frame = VcomFrame::encode("abcdef", 0x01);
        // The second frame is 9 bytes long; its first 5 are the header and "ab".
        VcomFrameWalker::Result first = walker.feed(VcomFrame::encode("x", 0) + frame.left(5));
        QCOMPARE(first.frames.size(), 1);
        // The pending count includes the header bytes, not just the payload.
        QCOMPARE(walker.pending(), 5);
        VcomFrameWalker::Result second = walker.feed(frame.mid(5));
        QCOMPARE(second.frames, (QList<VcomReceivedFrame>{{0x01, QByteArray("abcdef")}}));
        QCOMPARE(walker.pending(), 0);
    }

    // A header announcing more than 8192 bytes is an error as soon as its two length bytes are
    // seen; frames before it still count, and the broken stream stays refused.
    void reportsAnOversizedFrameAtOnce_data()
    {
        QTest::addColumn<QList<QByteArray>>("blocks");
        QTest::addColumn<int>("framesBefore");
        QTest::addColumn<int>("length");
        const QByteArray good = VcomFrame::encode("ok", 1);
        // 0x2001 is 8193. The line state byte hasn't arrived yet, and the error must not wait for
        // it.
        QTest::newRow("8193, header only") << QList<QByteArray>{QByteArray::fromHex("2001")} << 0 << 8193;
        QTest::newRow("8193 with payload bytes")
            << QList<QByteArray>{QByteArray::fromHex("200100") + pattern(100, 0)} << 0 << 8193;
        // One result can carry both complete frames and the error, so a caller has to look at
        // both.
        QTest::newRow("65535 after a good frame")
            << QList<QByteArray>{good + QByteArray::fromHex("ffff")} << 1 << 65535;
        // 0x20 alone decides nothing, as 0x2000 would still be allowed; the error is due only with
        // the second block.
        QTest::newRow("length bytes in two blocks")
            << QList<QByteArray>{good + QByteArray::fromHex("20"), QByteArray::fromHex("01")} << 1 << 8193;
    }
    void reportsAnOversizedFrameAtOnce()
    {
        QFETCH(QList<QByteArray>, blocks);
        QFETCH(int, framesBefore);
        QFETCH(int, length);
        VcomFrameWalker walker;
        int frames = 0;
        VcomFrameWalker::Result last;
        for (const QByteArray &block : blocks) {
            // Blocks before the last must not trip the error early.
            QVERIFY(!walker.broken());
            last = walker.feed(block);
            // Frames are summed over the blocks, because the good one may come in an earlier block
            // than the error.
            frames += last.frames.size();
        }
        QVERIFY(last.oversized);
        QCOMPARE(last.oversizedLength, length);
        QCOMPARE(frames, framesBefore);
        QVERIFY(walker.broken());
        // The bytes of the refused frame are dropped, not kept as pending, even when payload came
        // with the header.
        QCOMPARE(walker.pending(), 0);

        // Even a well-formed frame is refused now, and the error is reported again with each feed
        // until reset().
        const VcomFrameWalker::Result after = walker.feed(VcomFrame::encode("more", 0));
        QVERIFY(after.oversized);
        QVERIFY(after.frames.isEmpty());

        // After a reset the same walker can read a new stream from its first header.
        walker.reset();
        QCOMPARE(walker.feed(VcomFrame::encode("more", 0)).frames.size(), 1);
    }
};

// The test runs on a QCoreApplication, so it needs no display.
QTEST_GUILESS_MAIN(TestVcomFrame)
#include "tst_vcom_frame.moc"
