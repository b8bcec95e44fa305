#include "internal/backup/own.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "internal/base/format/format.h"
#include "internal/base/fs/file.h"
#include "internal/base/fs/syserr.h"
#include "internal/conf/conf.h"

namespace zevra::backup {

namespace {

// The keys, a family to a line: programs root runs (and the argument lists
// it runs them with), where it finds what it runs, writes units it starts
// or installs programs to, the accounts those programs run as, and where
// it fetches what it installs or trusts.
constexpr std::string_view kOwnKeys[] = {
    "apt_get apt_cache dpkg dpkg_status policy_rcd apt_lists_dir debian_keyring modules_work_dir",
    "ssh_useradd ssh_usermod ssh_groupadd ssh_chpasswd ssh_gpasswd ssh_loginctl ssh_sshd ssh_sudo ssh_systemctl",
    "dnscrypt_systemctl dnscrypt_toml doh_cloudflare_host doh_quad9_host",
    "acme_directory acme_cloudflare_api acme_resolvers",
    "nas_useradd nas_userdel nas_groupadd nas_systemctl nas_smbstatus nas_smbcontrol",
    "nas_job_systemctl nas_units nas_mount_root nas_share_account",
    "apps_systemctl apps_podman apps_job_systemctl apps_unit_dir apps_account",
    "containers_systemctl containers_on containers_socket",
    "module_useradd module_usermod module_groupadd module_dir libexec_dir sbin_dir web_dir upgrade_dir update_url",
    "dnsmasq_path ifup_path ifdown_path ip_path nft_path tc_path wg_path wg_quick_path",
};

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
  return out;
}

}  // namespace

bool MachineOwnKey(std::string_view key) {
  if (key.empty()) return false;
  for (std::string_view family : kOwnKeys) {
    for (size_t at = family.find(key); at != std::string_view::npos; at = family.find(key, at + 1)) {
      const size_t end = at + key.size();
      if ((at == 0 || family[at - 1] == ' ') && (end == family.size() || family[end] == ' ')) return true;
    }
  }
  return false;
}

base::errors::Result<std::string> KeepMachineOwn(std::string_view restored, const std::string& current_path) {
  if (restored.empty()) return std::string();
  std::string current;
  if (base::errors::Result<std::string> text = base::fs::ReadFile(current_path); text.ok()) {
    current = std::move(*text);
  } else if (!base::fs::IsNotExist(text.error())) {
    return base::format::Errorf("reading this machine's own settings: %w", text.error());
  }
  // Each key's line here, the last one (the one that counts), in the
  // order of the file.
  std::vector<std::pair<std::string, std::string_view>> own;
  for (std::string_view line : linesOf(current)) {
    std::string key = conf::KeyOf(line);
    if (!MachineOwnKey(key)) continue;
    auto it = std::find_if(own.begin(), own.end(), [&](const auto& o) { return o.first == key; });
    if (it != own.end()) own.erase(it);
    own.emplace_back(std::move(key), line);
  }
  // A restored line of such a key gives its place to this machine's line,
  // so a restore onto the machine the backup came from writes the same
  // text; keys the backup does not set go at the end.
  std::vector<bool> placed(own.size(), false);
  std::string out;
  for (std::string_view line : linesOf(restored)) {
    const std::string key = conf::KeyOf(line);
    if (!MachineOwnKey(key)) {
      out.append(line).push_back('\n');
      continue;
    }
    for (size_t i = 0; i < own.size(); ++i) {
      if (own[i].first != key || placed[i]) continue;
      out.append(own[i].second).push_back('\n');
      placed[i] = true;
    }
  }
  std::string rest;
  for (size_t i = 0; i < own.size(); ++i) {
    if (!placed[i]) rest.append(own[i].second).push_back('\n');
  }
  if (!rest.empty()) out += "\n# This machine's own: a restore does not change the programs root runs.\n" + rest;
  return out;
}

}  // namespace zevra::backup
