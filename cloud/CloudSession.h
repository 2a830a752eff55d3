#pragma once
// The process-wide object-store session: credentials, region, bucket, root prefix and
// the cloud login's identity. Written at start-up and by the login, read by requests.

#include <wx/string.h>

struct CloudSession {
  wxString accessKeyId;
  wxString secretAccessKey;
  wxString sessionToken;
  wxString region;
  wxString bucket;
  wxString rootPrefix;  // the signed-in account's folder; empty with environment credentials
  wxString email;
  wxString accountId;  // 36 characters ("--awsuuid")
  wxString nonce;
  wxString salt;
  long expiry = 0;
  long lastLogin = 0;
};

extern CloudSession g_cloudSession;

// Active size of the HTTP-handle pool ("--awsmaxconn"), 1..64.
extern int g_curlPoolActive;

// Start-up of the object-store client: HTTP and XML library initialisation and the
// static credentials, region and bucket from the environment.
void AwsS3Init();
