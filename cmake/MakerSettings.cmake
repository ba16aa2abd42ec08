# The maker's contact details and links: build settings, so a release carries the
# real ones while the sources keep neutral placeholders. The setup's entry in
# "Apps & features" and the interface's page read the same values.
set(VELKOR_URL_INFO "https://velkor.example/" CACHE STRING "The maker's web site")
set(VELKOR_HELP_LINK "https://support.velkor.example/" CACHE STRING "Support web site (tickets)")
set(VELKOR_HELP_SITE_NAME "support.velkor.example" CACHE STRING "Support web site's name as shown")
set(VELKOR_HELP_PHONE "*0000" CACHE STRING "Support phone number (Apps & features)")
set(VELKOR_SUPPORT_CONTACT "וואטסאפ 050-0000000 · טלפון *0000" CACHE STRING
    "Support contact shown when the installation fails")
set(VELKOR_MAKER_ADDRESS "רחוב הדוגמה 1, עיר הדוגמה" CACHE STRING "The maker's street address")
set(VELKOR_MAKER_PHONE "03-0000000" CACHE STRING "The maker's telephone number")
set(VELKOR_MAKER_EMAIL "support@velkor.example" CACHE STRING "The maker's e-mail address")
set(VELKOR_MAKER_NOTICE "© ולקור טכנולוגיה" CACHE STRING "Notice after the version in the page's footer")
set(VELKOR_MESSAGING_NUMBER "050-0000000" CACHE STRING "Messaging-service number as shown")
set(VELKOR_MESSAGING_LINK "https://velkor.example/whatsapp" CACHE STRING "Messaging-service contact link")
set(VELKOR_REMOTE_SUPPORT_LINK "https://remote.velkor.example/" CACHE STRING "Remote support web site")
set(VELKOR_REMOTE_SUPPORT_NAME "remote.velkor.example" CACHE STRING "Remote support site's name as shown")
set(VELKOR_EXAMPLE_SERVER_URL "https://server.velkor.example" CACHE STRING
    "Example support-server address shown in the settings dialog")

# velkor_html_escape(OUT value): value with & < > " ' as character references.
function(velkor_html_escape out value)
  string(REPLACE "&" "&amp;" value "${value}")
  string(REPLACE "<" "&lt;" value "${value}")
  string(REPLACE ">" "&gt;" value "${value}")
  string(REPLACE "\"" "&quot;" value "${value}")
  string(REPLACE "'" "&#39;" value "${value}")
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
