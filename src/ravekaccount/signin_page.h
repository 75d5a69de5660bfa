// The page the browser shows after the sign-in callback.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::ravekaccount {

struct signInPage {
  int status = 200;
  std::string heading;
  std::string message;
};

// The sign-in results the callback answers with.
signInPage wrongStatePage();
signInPage unfinishedPage();
signInPage cancelledPage();
signInPage signedInPage();

// The whole HTML document, the heading and message escaped.
std::string renderSignInPage(std::string_view heading, std::string_view message);

}  // namespace tavrel::ravekaccount
