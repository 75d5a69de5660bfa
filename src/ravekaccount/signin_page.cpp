/*
 * Builds the HTML page shown in the browser after the callback. The four small functions choose
 * the status, heading and message, and renderSignInPage puts them into a document with the style,
 * icon and logo inside it, so showing it needs no further request. The encoded assets are built on
 * first use and shared by later pages.
 */
#include "ravekaccount/signin_page.h"

#include "base/crypto.h"
#include "base/text.h"
#include "ravekaccount/signin_assets.h"

namespace tavrel::ravekaccount {

namespace {

// Starts with a line break because it is appended directly to the @font-face rule. The colours are
// variables, so the dark scheme replaces just their values, and the font list falls back to system
// fonts.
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

// The page's head and the logo, the same for every page: the font and the
// page icon travel inside it as data addresses.
struct pageParts {
  std::string icon;
  std::string style;
};

const pageParts& parts() {
  // A function-local static is initialised once even when several server threads ask at the same
  // time, so the font is encoded a single time.
  static const pageParts p = [] {
    pageParts out;
    out.icon = "data:image/svg+xml;base64," + Base64Encode(frontendLogoSVG());
    out.style = "\n@font-face { font-family: \"Geist\"; font-style: normal; font-weight: 100 900; "
                "font-display: swap;\n  src: url(data:font/woff2;base64," +
                Base64Encode(geistFontWOFF2()) + ") format(\"woff2\"); }" + std::string(kStyle);
    return out;
  }();
  return p;
}

}  // namespace

// Also the answer when the state is missing. The 400 pages belong to callbacks that leave the run
// waiting; the 200 pages to those that carry an answer.
signInPage wrongStatePage() {
  return {400, "This sign-in isn't for this Tavrel window", "Start sign-in again from Tavrel."};
}
signInPage unfinishedPage() { return {400, "Sign-in didn't finish", "Start sign-in again from Tavrel."}; }
signInPage cancelledPage() { return {200, "Sign-in cancelled", "Tavrel stays as it was. You can close this tab."}; }
signInPage signedInPage() {
  return {200, "You're signed in to Brannoc Tavrel", "You can close this tab and return to Tavrel."};
}

std::string renderSignInPage(std::string_view heading, std::string_view message) {
  const pageParts& page = parts();
  std::string html;
  html += "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<meta name=\"color-scheme\" content=\"light dark\">\n";
  html += "<title>Brannoc Tavrel</title>\n";
  html += "<link rel=\"icon\" href=\"" + EscapeMarkup(page.icon) + "\">\n";
  // The style goes in unescaped, because browsers do not decode character references inside a
  // style element and escaped quotes would break the rules.
  html += "<style>" + page.style + "</style>\n</head>\n<body>\n<main>\n";
  // The logo is inserted as markup so that it is drawn inline; escaping it would show its source
  // as text.
  html += std::string(frontendLogoSVG()) + "\n";
  html += "<h1>" + EscapeMarkup(heading) + "</h1>\n";
  html += "<p>" + EscapeMarkup(message) + "</p>\n";
  html += "</main>\n</body>\n</html>\n";
  return html;
}

}  // namespace tavrel::ravekaccount
