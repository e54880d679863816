#pragma once

namespace kavro {

// Qt's own texts (the standard file dialog, a text field's context menu) in the UI language,
// following every switch. Qt's translations are looked for where Qt keeps them and in a
// "translations" folder beside the program; English needs none.
void followUiLanguageInQt();

} // namespace kavro
