/*
 * Adapts DCMTK's dictionary and JPEG codecs to plain byte buffers. The entry points first make
 * sure that the log watcher is installed; it raises a flag when a JPEG decoder reports lost data,
 * and decode_deep_jpeg() consults that flag after decoding. The JPEG-LS functions describe the
 * frame in a temporary data set and pass the stream as a fragment of a pixel sequence. Failed
 * DCMTK conditions go through check() and leave as ImageError.
 */
#include "platform/dicom/dcmtk_support.h"

#include <memory>
#include <mutex>

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcpixseq.h>
#include <dcmtk/dcmdata/dcpxitem.h>
#include <dcmtk/dcmdata/dcstack.h>
#include <dcmtk/dcmjpeg/djcparam.h>
#include <dcmtk/dcmjpeg/djdijg12.h>
#include <dcmtk/dcmjpeg/djdijg16.h>
#include <dcmtk/dcmjpeg/djdijg8.h>
#include <dcmtk/dcmjpls/djcodecd.h>
#include <dcmtk/dcmjpls/djcodece.h>
#include <dcmtk/dcmjpls/djcparam.h>
#include <dcmtk/dcmjpls/djrparam.h>
#include <dcmtk/oflog/appender.h>
#include <dcmtk/oflog/oflog.h>
#include <dcmtk/oflog/spi/logevent.h>

#include "platform/text/strings.h"

namespace tavrinox::dicom {

namespace {

namespace log4cplus = dcmtk::log4cplus;

// One flag per thread: the watcher runs on the thread that logs, so decoders working side by side
// do not see each other's losses.
thread_local bool jpeg_data_was_lost = false;

// Keeps DCMTK's log off the console. The log is also the only place where its JPEG decoders admit that they have
// made up part of a picture.
class LogWatcher : public log4cplus::Appender {
public:
    // log4cplus wants this call in the destructor of the derived class, because it calls the
    // virtual close(), which must still be there.
    ~LogWatcher() override { destructorImpl(); }
    void close() override { }

protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override
    {
        const std::string_view message = event.getMessage().c_str();
        // Extraneous bytes are surplus data that the decoder skips, so they do not count as a
        // loss.
        if (message.starts_with("Corrupt JPEG data") && !text::contains(message, "extraneous bytes"))
            jpeg_data_was_lost = true;
    }
};

void watch_log()
{
    static std::once_flag once;
    std::call_once(once, [] {
        // The level must let warnings through, since the lost data is reported as one. configure()
        // sets up an appender of its own, so the removal has to come after it.
        OFLog::configure(OFLogger::WARN_LOG_LEVEL);
        log4cplus::Logger root = log4cplus::Logger::getRoot();
        root.removeAllAppenders();
        root.addAppender(log4cplus::SharedAppenderPtr{new LogWatcher});
    });
}

void check(const OFCondition& status)
{
    if (status.bad())
        throw imaging::ImageError(std::string{"DICOM-Codec-Fehler: "} + status.text());
}

// The IJG library is built once per sample depth. A precision of 10 takes the 12-bit build, and
// anything above 12 the 16-bit one.
std::unique_ptr<DJDecoder> make_jpeg_decoder(const DJCodecParameter& parameters, unsigned precision)
{
    if (precision <= 8)
        return std::make_unique<DJDecompressIJG8Bit>(parameters, false);
    if (precision <= 12)
        return std::make_unique<DJDecompressIJG12Bit>(parameters, false);
    return std::make_unique<DJDecompressIJG16Bit>(parameters, false);
}

// The JPEG-LS codec works on data sets. Each frame gets one of its own, so that frames can be coded side by side.
void describe_frame(DcmDataset& frame, const imaging::StreamHeader& header)
{
    const auto put = [&](const DcmTagKey& key, std::size_t value) {
        check(frame.putAndInsertUint16(DcmTag{key, EVR_US}, static_cast<Uint16>(value)));
    };
    put(DCM_Rows, header.height);
    put(DCM_Columns, header.width);
    put(DCM_SamplesPerPixel, header.components);
    // Zero stands for interleaved samples, the layout that callers pass and expect.
    put(DCM_PlanarConfiguration, 0);
    put(DCM_BitsAllocated, header.precision <= 8 ? 8 : 16);
    put(DCM_BitsStored, header.precision);
    // Bits count from zero: a precision of 12 gives 16 bits allocated, 12 stored and 11 as the
    // high bit.
    put(DCM_HighBit, header.precision - 1);
    put(DCM_PixelRepresentation, 0);
    check(frame.putAndInsertString(DcmTag{DCM_PhotometricInterpretation, EVR_CS},
                                   header.components == 1 ? "MONOCHROME2" : "RGB"));
}

void append_fragment(DcmPixelSequence& fragments, std::string_view bytes)
{
    auto item = std::make_unique<DcmPixelItem>(DcmTag{DCM_Item, EVR_OB});
    check(item->putUint8Array(reinterpret_cast<const Uint8*>(bytes.data()), static_cast<Uint32>(bytes.size())));
    // From here on the sequence owns the item.
    check(fragments.insert(item.release()));
}

} // namespace

std::string dictionary_vr(std::uint32_t tag, bool has_signed_pixels)
{
    watch_log();
    const DcmVR vr = DcmTag{static_cast<Uint16>(tag >> 16), static_cast<Uint16>(tag)}.getVR();
    switch (vr.getEVR()) {
    // The dictionary leaves open whether such an attribute is signed; the pixels of the data set
    // decide.
    case EVR_xs:
        return has_signed_pixels ? "SS" : "US";
    case EVR_ox:
    case EVR_px:
        return "OW";
    default:
        return vr.getValidVRName();
    }
}

void decode_deep_jpeg(std::string stream, const imaging::JpegHeader& header, std::span<std::byte> target)
{
    watch_log();
    // EDC_never switches off the colour conversion that DCMTK would otherwise do while
    // decompressing.
    const DJCodecParameter parameters{ECC_lossyYCbCr, EDC_never, EUC_never, EPC_colorByPixel};
    const std::unique_ptr<DJDecoder> decoder = make_jpeg_decoder(parameters, header.precision);
    check(decoder->init());
    // Cleared right before decoding, or a loss in an earlier picture on this thread would fail
    // this one.
    jpeg_data_was_lost = false;
    check(decoder->decode(reinterpret_cast<Uint8*>(stream.data()), static_cast<Uint32>(stream.size()),
                          reinterpret_cast<Uint8*>(target.data()), static_cast<Uint32>(target.size()), false));
    // decode() can report success although the decoder filled in missing parts, so the flag turns
    // that into an error.
    if (jpeg_data_was_lost)
        check(EC_CorruptedData);
}

void decode_jpeg_ls(std::string_view stream, const imaging::JpegHeader& header, std::span<std::byte> target)
{
    watch_log();
    DcmDataset frame;
    describe_frame(frame, header);
    DcmPixelSequence fragments{DcmTag{DCM_PixelData, EVR_OB}};
    // The first item of a pixel sequence is the offset table, here empty. The stream thus becomes
    // item 1, which matches first_fragment below.
    append_fragment(fragments, {});
    append_fragment(fragments, stream);

    const DJLSCodecParameter parameters{EJLSUC_never, EJLSPC_colorByPixel};
    Uint32 first_fragment = 1;
    OFString colour_model;
    const DJLSLosslessDecoder decoder;
    check(decoder.decodeFrame(nullptr, &fragments, &parameters, &frame, 0, first_fragment, target.data(),
                              static_cast<Uint32>(target.size()), colour_model));
}

std::string encode_jpeg_ls(std::span<const std::byte> samples, const imaging::StreamHeader& header)
{
    watch_log();
    DcmDataset frame;
    describe_frame(frame, header);
    DcmPixelData pixel_data{DcmTag{DCM_PixelData, EVR_OW}};
    DcmStack path;
    // The encoder finds the image description through this path, so the data set has to lie
    // directly beneath the pixel data.
    path.push(&frame);
    path.push(&pixel_data);

    // A permitted deviation of 0 together with the lossless process keeps the samples exact.
    const DJLSRepresentationParameter lossless{0, true};
    const DJLSCodecParameter parameters{false, 0, 0, 0, 0, 0, false, EJLSUC_never};
    DcmPixelSequence* encoded = nullptr;
    OFBool remove_original = false;
    const DJLSLosslessEncoder encoder;
    const OFCondition status =
        encoder.encode(reinterpret_cast<const Uint16*>(samples.data()), static_cast<Uint32>(samples.size()), &lossless,
                       encoded, &parameters, path, remove_original);
    // Takes ownership before the status is checked, so that the sequence is freed when check()
    // throws.
    const std::unique_ptr<DcmPixelSequence> fragments{encoded};
    check(status);
    if (!fragments)
        check(EC_CannotChangeRepresentation);

    DcmPixelItem* fragment = nullptr;
    Uint8* bytes = nullptr;
    // Item 0 is the offset table again; the stream is in item 1.
    check(fragments->getItem(fragment, 1));
    check(fragment->getUint8Array(bytes));
    // Copies the bytes, which belong to the sequence and go away with it.
    return {reinterpret_cast<const char*>(bytes), fragment->getLength()};
}

} // namespace tavrinox::dicom
