// The window's own pictures, painted with QPainter: certificate (good and
// bad), vault (trusted roots), tick and cross status images, and the logo.
#pragma once

#include <QPixmap>

namespace velora::gui {

enum class CertPicture { Good, Bad, Vault };

QPixmap CertificatePicture(CertPicture kind, const QSize& size, bool grey);
QPixmap StatusPicture(bool tick, int side);
// The logo seen after turning by angle degrees about its vertical axis.
QPixmap LogoPicture(int side, double angle);

}  // namespace velora::gui
