#pragma once

#include <QString>

namespace kavro {

// The English text exactly when the UI language is "en"; Russian otherwise.
// Always call it qualified: inside a QObject an unqualified tr() is QObject::tr.
QString tr(const QString& ru, const QString& en);

// The Russian plural form for a count: one (1, 21), few (2..4, 22..24) or many.
QString ruPlural(long long n, const QString& one, const QString& few, const QString& many);

} // namespace kavro
