// The front end's files that the sign-in result page carries inside it,
// embedded at build time from the same files the page uses.
#pragma once

#include <string_view>

namespace tavrel::ravekaccount {

// frontend/public/logo.svg.
std::string_view frontendLogoSVG();
// The Geist variable font (weights 100 to 900, Latin letters) as WOFF2,
// from the front end's @fontsource-variable/geist package.
std::string_view geistFontWOFF2();

}  // namespace tavrel::ravekaccount
