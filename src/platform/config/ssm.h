// Client for the cloud parameter store's GetParametersByPath operation over
// HTTPS, signed with AWS Signature Version 4, with credentials and region from
// the standard chain:
//   credentials: AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY (/ AWS_SESSION_TOKEN),
//     the shared credentials file (AWS_SHARED_CREDENTIALS_FILE, ~/.aws/credentials)
//     and config file (AWS_CONFIG_FILE, ~/.aws/config) for AWS_PROFILE (default
//     "default"), the container credential endpoint, then instance metadata
//     (IMDSv2, AWS_EC2_METADATA_SERVICE_ENDPOINT, off with AWS_EC2_METADATA_DISABLED=true);
//   region: AWS_REGION, AWS_DEFAULT_REGION, the profile's region, instance metadata;
//   endpoint: AWS_ENDPOINT_URL_SSM, AWS_ENDPOINT_URL, else https://ssm.<region>.amazonaws.com.
// Secrets never appear in error texts or logs.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::config {

struct AwsCredentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;
  std::string Source;  // where they came from, for messages
};

struct SsmParameter {
  std::string Name;
  std::optional<std::string> Value;
};

struct GetParametersByPathInput {
  std::string Path;
  bool WithDecryption = false;
  bool Recursive = false;
  std::string NextToken;  // empty: first page
};

struct GetParametersByPathOutput {
  std::vector<SsmParameter> Parameters;
  std::string NextToken;
};

class SsmClient {
 public:
  SsmClient(AwsCredentials creds, std::string region, std::string endpoint);
  ~SsmClient();

  // One page. A missing reply with no error is reported as an absent output.
  std::pair<std::optional<GetParametersByPathOutput>, base::Error> GetParametersByPath(
      const GetParametersByPathInput& in);

  const std::string& Region() const { return region_; }
  const std::string& Endpoint() const { return endpoint_; }

 private:
  AwsCredentials creds_;
  std::string region_;
  std::string endpoint_;
};

// Builds a client from the default credential and region chain.
std::pair<std::unique_ptr<SsmClient>, base::Error> NewSsmClient();

// The pieces of the chain, exposed for tests.
std::pair<AwsCredentials, base::Error> ResolveCredentials();
std::pair<std::string, base::Error> ResolveRegion();
std::string ResolveSsmEndpoint(const std::string& region);

// Reads the parameters directly under each comma-separated prefix (all pages),
// as option name -> value; the first value seen for a name wins.
std::pair<std::map<std::string, std::string>, base::Error> ReadParameterStore(SsmClient* client,
                                                                             const std::string& prefixes);

}  // namespace qm::config
