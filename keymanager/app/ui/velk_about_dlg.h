// The about box (dialog 111 on a Chinese system, else 109): the product's
// name with its version and the publisher.
#ifndef TESSMOOR_APP_UI_VELK_ABOUT_DLG_H
#define TESSMOOR_APP_UI_VELK_ABOUT_DLG_H

#include "app/texts/km_texts.h"
#include "app/ui/velk_base_dlg.h"

#include <string>

namespace tessmoor::app {

// Control 1003's text for the version ("" leaves out "(v...)").
std::u16string AboutText(Language language, std::u16string_view version);

class CVELKAboutDlg : public CVELKBaseDlg {
 public:
  CVELKAboutDlg(Language language, std::u16string_view version);
};

}  // namespace tessmoor::app

#endif
