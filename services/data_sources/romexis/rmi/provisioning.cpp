#include "services/data_sources/romexis/rmi/provisioning.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/const.h"
#include "platform/crypto/digest.h"
#include "platform/errors.h"
#include "platform/logging/logging.h"
#include "platform/net/http_client.h"
#include "platform/os/blob.h"
#include "platform/os/file.h"
#include "platform/os/files.h"
#include "platform/text/encoding.h"
#include "platform/text/strings.h"
#include "services/data_sources/romexis/records.h"
#include "services/data_sources/source/settings.h"

namespace tavrinox::romexis {
namespace {

constexpr std::chrono::seconds lookup_timeout{30};
constexpr std::chrono::seconds download_timeout{120};

std::string trimmed_text(const Json& value)
{
    return is_empty(value) ? std::string{} : text::trim(text::to_text(value));
}

// The token goes to the release server, so its address must be secure: https, or http that stays on this machine.
void check_release_address(const std::string& url)
{
    if (url.empty())
        throw RuntimeError("Keine Adresse für die Kestrova Releases konfiguriert (KESTROVA_REPO_URL).");
    const std::string lower = text::ascii_lower(url);
    if (lower.starts_with("https://") && !net::host_of(url).empty())
        return;
    if (lower.starts_with("http://") && net::is_loopback_host(net::host_of(url)))
        return;
    throw RuntimeError("Die Adresse der Kestrova Releases muss https verwenden: " + url);
}

net::HttpClientOptions release_client_options(const Json& config, const std::string& list_url,
                                              std::chrono::seconds timeout)
{
    net::HttpClientOptions options{
        .timeout = timeout, .trusted_origin = list_url, .max_body_size = DATA_SOURCE_ANSWER_MAX_BYTES};
    std::string token = setting_text(config, "GITEA_TOKEN");
    if (token.empty())
        token = setting_text(config, "BRIDGE_GITEA_TOKEN");
    if (!token.empty())
        options.headers.emplace_back("Authorization", "token " + token);
    return options;
}

std::string file_sha256(const os::Path& path)
{
    crypto::Digest digest{"sha256"};
    digest.update(os::Blob::open(path));
    return text::to_hex(digest.finish());
}

bool digest_matches(const std::string& actual_hex, const std::string& expected)
{
    return text::ascii_lower(text::trim(expected)) == actual_hex;
}

void remove_quietly(const os::Path& path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

// Two sources, or a source and a connection test, may fetch the same file at once.
std::mutex& destination_lock(const os::Path& destination)
{
    static std::mutex guard;
    static std::map<os::Path, std::mutex> locks;
    const std::lock_guard lock{guard};
    return locks[destination];
}

void download_file_atomic(const Json& config, const std::string& list_url, const std::string& url,
                          const os::Path& destination, const std::string& expected_sha256, std::uint64_t max_size)
{
    os::create_folders(destination.parent_path(), os::Access::owner_only);
    const std::lock_guard lock{destination_lock(destination)};
    const os::Path temporary = os::Path(destination) += ".download";
    if (text::trim(expected_sha256).empty())
        throw RuntimeError("Für die Kestrova JAR ist keine SHA-256-Prüfsumme konfiguriert (KESTROVA_SHA256).");
    try {
        remove_quietly(temporary);
        os::File file = os::File::create(temporary, os::Access::owner_only);
        crypto::Digest digest{"sha256"};
        net::HttpClient client{release_client_options(config, list_url, download_timeout)};
        std::uint64_t received = 0;
        const net::HttpResponse response = client.download({.url = url}, [&](std::string_view piece) {
            if (piece.empty())
                return;
            // A server that sends without end would fill the disk before the digest could tell.
            received += piece.size();
            if (received > max_size)
                throw net::AnswerTooLargeError(fmt::format("Die Kestrova JAR ist größer als {} Bytes.", max_size));
            file.write(piece);
            digest.update(piece);
        });
        response.raise_for_status();
        file.flush();
        if (!digest_matches(text::to_hex(digest.finish()), expected_sha256))
            throw RuntimeError(fmt::format("Die SHA-256-Prüfsumme von {} stimmt nicht mit der konfigurierten überein.",
                                           os::utf8_of(destination)));
        os::replace_file(temporary, destination);
    } catch (...) {
        remove_quietly(temporary);
        throw;
    }
}

ReleaseAsset find_release_asset(const Json& config, const std::string& list_url)
{
    check_release_address(list_url);
    net::HttpClient client{release_client_options(config, list_url, lookup_timeout)};
    const net::HttpResponse response = client.send({.url = list_url});
    response.raise_for_status();
    const Json releases = reading_data([&] { return text::parse_json(response.body); });
    return choose_release_asset(releases, KESTROVA_TAG, KESTROVA_ASSET_NAME, list_url);
}

} // namespace

std::string kestrova_repo_url(const Json& config)
{
    return setting_text(config, "KESTROVA_REPO_URL", BUILT_KESTROVA_REPO_URL);
}

std::string kestrova_sha256(const Json& config)
{
    return setting_text(config, "KESTROVA_SHA256", BUILT_KESTROVA_SHA256);
}

std::string safe_filename_part(const Json& value)
{
    const std::string trimmed = trimmed_text(value);
    return trimmed.empty() ? "unknown" : file_name_part(trimmed);
}

ReleaseAsset choose_release_asset(const Json& releases, std::string_view requested, std::string_view asset_name,
                                  std::string_view list_url)
{
    if (!releases.is_array() || releases.empty())
        throw RuntimeError(fmt::format("Keine Releases für Kestrova gefunden: {}", list_url));
    std::vector<const Json*> remaining;
    for (const Json& release : releases) {
        if (!(text::field(release, "draft") == true))
            remaining.push_back(&release);
    }

    std::vector<const Json*> candidates;
    const std::string wanted = text::trim(requested);
    if (!wanted.empty()) {
        for (const Json* release : remaining) {
            for (const char* field : {"tag_name", "name", "id"}) {
                if (trimmed_text(text::field(*release, field)) == wanted) {
                    candidates.push_back(release);
                    break;
                }
            }
        }
        if (candidates.empty() && !wanted.starts_with('v')) {
            for (const Json* release : remaining) {
                const std::string prefixed = "v" + wanted;
                if (trimmed_text(text::field(*release, "tag_name")) == prefixed
                    || trimmed_text(text::field(*release, "name")) == prefixed)
                    candidates.push_back(release);
            }
        }
        if (candidates.empty())
            throw RuntimeError(fmt::format("Kestrova Release '{}' wurde nicht gefunden.", wanted));
    } else {
        for (const Json* release : remaining) {
            if (!(text::field(*release, "prerelease") == true))
                candidates.push_back(release);
        }
        if (candidates.empty())
            candidates = remaining;
    }

    for (const Json* release : candidates) {
        const Json& assets = text::field(*release, "assets");
        if (!assets.is_array())
            continue;
        for (const Json& asset : assets) {
            const Json& name = text::field(asset, "name");
            if (!name.is_string() || name.get<std::string>() != asset_name)
                continue;
            const std::string url = text::text_or(text::field(asset, "browser_download_url"));
            if (url.empty())
                throw RuntimeError(fmt::format("Asset '{}' hat keine Download-URL.", asset_name));
            std::string shown = text::text_or(text::field(*release, "tag_name"));
            if (shown.empty())
                shown = text::text_or(text::field(*release, "name"), "?");
            logging::info("Verwende Kestrova Release {}, Asset {}", shown, asset_name);
            return {*release, asset, url};
        }
    }
    if (!wanted.empty())
        throw RuntimeError(fmt::format("Asset '{}' wurde im Release '{}' nicht gefunden.", asset_name, wanted));
    const bool any_normal = std::any_of(remaining.begin(), remaining.end(), [](const Json* release) {
        return !(text::field(*release, "prerelease") == true);
    });
    throw RuntimeError(fmt::format("Asset '{}' wurde in keinem passenden {} gefunden.", asset_name,
                                   any_normal ? "normales Release" : "Release/Pre-Release"));
}

os::Path program_file_for_release(const os::Path& folder, const Json& release)
{
    Json version = first_present(release, {"tag_name", "name", "id"});
    return folder / fmt::format("{}-{}.jar", KESTROVA_JAR_BASE_NAME, safe_filename_part(version));
}

os::Path bridge_folder()
{
    return paths().ORVANIS_4_WEB_DIR / "runtime" / KESTROVA_DIR_NAME;
}

os::Path provide_bridge_program(const Json& config, const os::Path& folder, std::uint64_t max_size)
{
    const std::string list_url = kestrova_repo_url(config);
    const ReleaseAsset choice = find_release_asset(config, list_url);
    const os::Path program = program_file_for_release(folder, choice.release);
    const std::string expected = kestrova_sha256(config);
    if (os::is_file(program)) {
        // A file that does not match the pinned digest is never run: it is fetched again.
        if (expected.empty() || digest_matches(file_sha256(program), expected)) {
            logging::info("Verwende vorhandene Kestrova JAR: {}", os::utf8_of(program));
            return program;
        }
        logging::warning("Kestrova JAR entspricht nicht der SHA-256-Prüfsumme, versuche Download: {}",
                         os::utf8_of(program));
    } else {
        logging::warning("Kestrova JAR nicht gefunden, versuche Download: {}", os::utf8_of(program));
    }
    download_file_atomic(config, list_url, choice.download_url, program, expected, max_size);
    logging::info("Kestrova JAR wurde heruntergeladen: {}", os::utf8_of(program));
    return program;
}

} // namespace tavrinox::romexis
