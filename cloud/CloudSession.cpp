#include "cloud/CloudSession.h"

#include <curl/curl.h>
#include <libxml/xmlversion.h>
#include <wx/utils.h>

CloudSession g_cloudSession;
int g_curlPoolActive = 2;

void AwsS3Init() {
  curl_global_init(CURL_GLOBAL_ALL);
  xmlCheckVersion(20904);
  wxString value;
  if (wxGetEnv("AWSKEY", &value)) g_cloudSession.secretAccessKey = value;
  if (wxGetEnv("AWSKEYID", &value)) g_cloudSession.accessKeyId = value;
  if (wxGetEnv("AWSREGION", &value)) g_cloudSession.region = value;
  if (wxGetEnv("AWSS3BUCKET", &value)) g_cloudSession.bucket = value;
}
