// The program's name, limits and places. The paths are fixed at their first use; nothing here touches a file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace tavrinox {

inline constexpr std::string_view PROGRAMNAME = "Orvanis 4 Web";

inline constexpr int DEFAULT_SERVER_PORT = 5000;
inline constexpr int DEFAULT_SERVER_THREADS = 20;
inline constexpr int DEFAULT_VOSK_WEBSOCKET_PORT = 8765;

// In megabytes.
inline constexpr std::size_t VOLUME_CACHE_MAX_MEMORY = 2048;

inline constexpr std::chrono::seconds DATA_SOURCES_HEALTHCHECK_INTERVAL{30};
inline constexpr std::size_t DATA_SOURCE_METADATA_CACHE_MAX = 2000;
inline constexpr std::chrono::seconds DATA_SOURCE_METADATA_CACHE_TTL{300};
inline constexpr std::size_t DATA_SOURCE_THUMBNAIL_CACHE_MAX_FILES = 500;
// In megabytes, unless `SERVER`.`THUMBNAIL_CACHE_MB` names another size.
inline constexpr std::size_t DATA_SOURCE_THUMBNAIL_CACHE_MAX_MB = 256;
// A thumbnail of any source that is larger is none.
inline constexpr std::uint64_t DATA_SOURCE_THUMBNAIL_MAX_BYTES = std::uint64_t{4} << 20;
// The largest image, DICOM file or volume view that a peer may send; it is spooled to disk, not held in memory.
inline constexpr std::uint64_t DATA_SOURCE_FILE_MAX_BYTES = std::uint64_t{2} << 30;
// The largest answer of a peer that is read whole, as its JSON is: a patient list, a patient's recordings,
// metadata. Thousands of recordings take a few megabytes; parsing takes several times the size.
inline constexpr std::uint64_t DATA_SOURCE_ANSWER_MAX_BYTES = std::uint64_t{32} << 20;

// The largest ZIP file that a mail carries. Encoded for the mail it grows by more than a third, so the message stays
// below the 25 MiB that common mail servers accept.
inline constexpr std::uint64_t MAIL_ATTACHMENT_MAX_BYTES = std::uint64_t{18} << 20;

inline constexpr std::string_view KESTROVA_TAG = "0.2.1";

struct Paths {
    using Path = std::filesystem::path;

    // In capitals, as the product's documents name these places.
    // NOLINTBEGIN(readability-identifier-naming)
    // The folder of the executable.
    Path PROJECT_ROOT;
    Path PROGRAMDATA;

    // The data directory.
    Path ORVANIS_4_WEB_DIR = PROGRAMDATA / PROGRAMNAME;
    Path CONFIG_FILE = ORVANIS_4_WEB_DIR / "config.json";
    Path SECRETS_FILE = ORVANIS_4_WEB_DIR / "secrets.json";
    Path LOG_DIR = ORVANIS_4_WEB_DIR / "logs";
    Path DATA_SOURCE_CACHE_DIR = ORVANIS_4_WEB_DIR / "cache";
    Path CERT_DIR = ORVANIS_4_WEB_DIR / "certs";
    Path DEFAULT_CERTFILE = CERT_DIR / "server.crt";
    Path DEFAULT_KEYFILE = CERT_DIR / "server.key";
    Path DEFAULT_CA_CERTFILE = CERT_DIR / "ca.crt";
    Path DEFAULT_CA_KEYFILE = CERT_DIR / "ca.key";
    // NOLINTEND(readability-identifier-naming)
};

const Paths& paths();

} // namespace tavrinox
