// The records that cross the updater's boundary: the version-check request
// and the body posted from it, the update server's reply and the decision
// handed back to the page, the download's result and progress event, and
// the report context of the installer hand-over.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/record.h"

namespace kw::commands {

// Carries data as plain structs, each describing itself through a `record_name` and a static
// `fields()` that pairs camelCase keys with pointers to its members. The structs hold no logic, so
// what a value means is settled where it is filled in or read. The version check starts from an
// invoke request, whose fields other than the server base reappear in the posted body, and its
// decision comes back inside an envelope. The download code fills the progress and result records,
// and the installer hand-over reads the report context. Renaming a key changes the exchanged
// format, while renaming a member does not.
struct VersionCheckInvokeRequest {
  std::string server_base;
  std::string platform;
  std::string current_version;
  std::string device_id;
  std::optional<std::string> channel;
  std::optional<std::vector<std::string>> tags;
  static constexpr std::string_view record_name = "VersionCheckInvokeRequest";
  static auto fields() {
    using records::field;
    using R = VersionCheckInvokeRequest;
    return std::tuple{field("serverBase", &R::server_base), field("platform", &R::platform),
                      field("currentVersion", &R::current_version), field("deviceId", &R::device_id),
                      field("channel", &R::channel), field("tags", &R::tags)};
  }
};

// Posted to the server compactly, keys in ascending byte order.
struct VersionCheckBody {
  std::optional<std::string> channel;
  std::string current_version;
  std::string device_id;
  std::string platform;
  // No list drops the key, while a list without elements is still a value and is written.
  std::optional<std::vector<std::string>> tags;
  static constexpr std::string_view record_name = "VersionCheckBody";
  static auto fields() {
    using records::field;
    using R = VersionCheckBody;
    // A new entry must go in at its key's sorted place, not at the end: "locale" would stand
    // between "deviceId" and "platform".
    return std::tuple{field("channel", &R::channel).omit_none(), field("currentVersion", &R::current_version),
                      field("deviceId", &R::device_id), field("platform", &R::platform),
                      field("tags", &R::tags).omit_none()};
  }
};

// The update decision: read from the server with every field reachable in
// the array form, written back in declaration order without absent fields.
struct VersionCheckInvokeResponse {
  bool has_update = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> download_url;
  // download_installer takes a plain number in which 0 means unknown and turns off its exact size
  // check.
  std::optional<uint64_t> file_size;
  std::optional<std::string> file_sha256;
  std::optional<std::string> file_signature;
  std::optional<std::string> installer_kind;
  std::optional<std::string> release_notes;
  std::optional<std::string> decision;
  std::optional<bool> is_force;
  static constexpr std::string_view record_name = "VersionCheckInvokeResponse";
  static auto fields() {
    using records::field;
    using R = VersionCheckInvokeResponse;
    // "hasUpdate" has no omit_none, so it is written even when false.
    return std::tuple{field("hasUpdate", &R::has_update),
                      field("latestVersion", &R::latest_version).reach().omit_none(),
                      field("downloadUrl", &R::download_url).reach().omit_none(),
                      field("fileSize", &R::file_size).reach().omit_none(),
                      field("fileSha256", &R::file_sha256).reach().omit_none(),
                      field("fileSignature", &R::file_signature).reach().omit_none(),
                      field("installerKind", &R::installer_kind).reach().omit_none(),
                      field("releaseNotes", &R::release_notes).reach().omit_none(),
                      field("decision", &R::decision).reach().omit_none(),
                      field("isForce", &R::is_force).reach().omit_none()};
  }
};

struct VersionCheckAjaxEnvelope {
  int32_t code = 0;
  std::optional<std::string> msg;
  // Optional, so a reply can hold a code without a decision; test it before reading.
  std::optional<VersionCheckInvokeResponse> data;
  static constexpr std::string_view record_name = "VersionCheckAjaxEnvelope";
  static auto fields() {
    using records::field;
    using R = VersionCheckAjaxEnvelope;
    return std::tuple{field("code", &R::code), field("msg", &R::msg).reach(), field("data", &R::data).reach()};
  }
};

struct DownloadProgress {
  uint64_t bytes = 0;
  // The expected size, else the announced content length, else 0 until the last event sets it to
  // the bytes received.
  uint64_t total = 0;
  // Rounded down and capped at 100: 1,500,000 of 4,000,000 bytes gives 37. It stays 0 while the
  // total is 0. The last event says 100 before the size and digest checks, so 100 does not mean
  // success.
  uint8_t percent = 0;
  static constexpr std::string_view record_name = "DownloadProgress";
  static auto fields() {
    using records::field;
    return std::tuple{field("bytes", &DownloadProgress::bytes), field("total", &DownloadProgress::total),
                      field("percent", &DownloadProgress::percent)};
  }
};

struct DownloadInstallerResult {
  std::string path;
  // For a reused cached installer this is the file's size on disk, or 0 if that cannot be read.
  uint64_t bytes = 0;
  // Computed from the content, so it is filled even when the caller expected no digest; in that
  // case launch_installer has no record of the file and refuses it.
  std::string sha256;
  static constexpr std::string_view record_name = "DownloadInstallerResult";
  static auto fields() {
    using records::field;
    return std::tuple{field("path", &DownloadInstallerResult::path), field("bytes", &DownloadInstallerResult::bytes),
                      field("sha256", &DownloadInstallerResult::sha256)};
  }
};

// Optional at hand-over: without it no report script is written, and the installer still runs.
struct InstallerReportContext {
  std::string report_base;
  std::string device_id;
  std::string platform;
  std::string from_ver;
  std::string to_ver;
  static constexpr std::string_view record_name = "InstallerReportContext";
  static auto fields() {
    using records::field;
    using R = InstallerReportContext;
    return std::tuple{field("reportBase", &R::report_base), field("deviceId", &R::device_id),
                      field("platform", &R::platform), field("fromVer", &R::from_ver), field("toVer", &R::to_ver)};
  }
};

}  // namespace kw::commands
