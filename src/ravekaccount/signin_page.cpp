#include "ravekaccount/signin_page.h"

#include "base/crypto.h"
#include "base/text.h"

namespace tavrel::ravekaccount {

namespace {

// The maker's mark; inside the page it takes the page's colours, as the
// page icon its light-mode ones.
constexpr std::string_view kLogoSVG =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="56" height="56" viewBox="0 0 56 56" role="img" aria-label="Brannoc">)svg"
    R"svg(<rect width="56" height="56" rx="12" style="fill:var(--text,#151515)"/>)svg"
    R"svg(<path d="M18 14h12.5c5.5 0 9 2.9 9 7.3 0 3-1.7 5.2-4.4 6.1 3.4.8 5.4 3.3 5.4 6.7 0 4.9-3.8 7.9-9.8 7.9H18z)svg"
    R"svg(m7 5.6v6.3h4.8c2.3 0 3.6-1.2 3.6-3.2s-1.3-3.1-3.6-3.1zm0 11.6v7.2h5.5c2.6 0 4-1.3 4-3.6s-1.4-3.6-4-3.6z" style="fill:var(--panel,#fbfbf9)"/>)svg"
    R"svg(</svg>)svg";

constexpr std::string_view kStyle = R"(
:root { color-scheme: light dark; --page: #fbfbf9; --panel: #ffffff; --line: #d0d1c9; --text: #151515; --muted: #616161; }
@media (prefers-color-scheme: dark) {
  :root { --page: #0d0e10; --panel: #15161a; --line: #2b2c31; --text: #eeefe9; --muted: #9a9b96; }
}
* { box-sizing: border-box; }
html, body { margin: 0; min-height: 100%; }
body { display: flex; align-items: center; justify-content: center; min-height: 100vh; padding: 24px;
  background: var(--page); color: var(--text);
  font-family: "Geist", system-ui, -apple-system, "Segoe UI", Roboto, "Helvetica Neue", Arial, sans-serif; }
main { width: 100%; max-width: 30rem; padding: 32px; border: 1px solid var(--line); border-radius: 8px;
  background: var(--panel); text-align: center; }
main svg { width: 56px; height: 56px; display: block; margin: 0 auto; }
h1 { font-size: 1.5rem; font-weight: 700; line-height: 1.25; margin: 20px 0 8px; }
p { color: var(--muted); line-height: 1.5; margin: 0; }
)";

}  // namespace

signInPage wrongStatePage() {
  return {400, "This sign-in isn't for this Tavrel window", "Start sign-in again from Tavrel."};
}
signInPage unfinishedPage() { return {400, "Sign-in didn't finish", "Start sign-in again from Tavrel."}; }
signInPage cancelledPage() { return {200, "Sign-in cancelled", "Tavrel stays as it was. You can close this tab."}; }
signInPage signedInPage() {
  return {200, "You're signed in to Brannoc Tavrel", "You can close this tab and return to Tavrel."};
}

std::string renderSignInPage(std::string_view heading, std::string_view message) {
  std::string icon = "data:image/svg+xml;base64," + Base64Encode(kLogoSVG);
  std::string html;
  html += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<meta name=\"color-scheme\" content=\"light dark\">\n";
  html += "<title>Brannoc Tavrel</title>\n";
  html += "<link rel=\"icon\" href=\"" + EscapeMarkup(icon) + "\">\n";
  html += "<style>" + std::string(kStyle) + "</style>\n</head>\n<body>\n<main>\n";
  html += std::string(kLogoSVG) + "\n";
  html += "<h1>" + EscapeMarkup(heading) + "</h1>\n";
  html += "<p>" + EscapeMarkup(message) + "</p>\n";
  html += "</main>\n</body>\n</html>\n";
  return html;
}

}  // namespace tavrel::ravekaccount
