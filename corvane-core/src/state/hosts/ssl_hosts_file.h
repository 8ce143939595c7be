#pragma once
// "ssl_hosts.json": the SSL-interception host list as saved, and the merge the start-up load runs
// over what it reads.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "models/sources.h"

namespace corvane::base {
class BlockingPool;
}

namespace corvane::state {

using models::SslHost;
using models::SslTargetType;

inline constexpr std::string_view kSslHostsFile = "ssl_hosts.json";

// The file text: the entries as a pretty JSON array, in the given order.
std::string ssl_hosts_file_text(const std::vector<SslHost>& hosts);
std::expected<std::vector<SslHost>, std::string> read_ssl_hosts_file(std::string_view bytes);
// The ordered background save of the whole list.
void save_ssl_hosts_file(const std::filesystem::path& data_dir, std::vector<SslHost> hosts, std::string label,
                         base::BlockingPool& pool);

// Sorted by createdAt (then id), each entry canonical, one entry per target type and canonical
// target: the first keeps its id, host and createdAt, is enabled when either was, and takes the
// later updatedAt. Entries with an empty target are dropped with a warning.
std::vector<SslHost> merge_duplicate_ssl_hosts(std::vector<SslHost> hosts);

}  // namespace corvane::state
