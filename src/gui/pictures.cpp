/*
 * Paints the window's pictures with antialiased QPainter drawing into transparent pixmaps: a
 * certificate sheet with a seal, a vault with a dial, a tick or cross mark, and a round logo
 * squeezed sideways so it looks turned. Shapes are placed as fractions of the requested size, so
 * one routine serves any size. The certificate and vault pictures can be turned grey afterwards,
 * keeping their transparency.
 */
#include "gui/pictures.h"

#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace velora::gui {
namespace {

QPixmap Grey(const QPixmap& picture) {
  // Converts to 32-bit ARGB so each scan line can be read as QRgb values. Each pixel becomes its
  // grey luminance with its alpha kept, so transparent edges stay transparent.
  QImage image = picture.toImage().convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
    for (int x = 0; x < image.width(); ++x) {
      const int g = qGray(line[x]);
      line[x] = qRgba(g, g, g, qAlpha(line[x]));
    }
  }
  return QPixmap::fromImage(image);
}

}  // namespace

QPixmap CertificatePicture(CertPicture kind, const QSize& size, bool grey) {
  QPixmap picture(size);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  // The drawing area is inset by 2 pixels so the 2-pixel outline is not clipped at the edges; a
  // 48x48 picture, for example, draws in 44x44.
  const QRectF r(2, 2, size.width() - 4, size.height() - 4);
  if (kind == CertPicture::Vault) {
    p.setPen(QPen(QColor(60, 60, 70), 2));
    p.setBrush(QColor(150, 160, 175));
    p.drawRoundedRect(r, 6, 6);
    p.setBrush(QColor(120, 130, 145));
    p.drawRoundedRect(r.adjusted(8, 8, -8, -8), 4, 4);
    const QPointF c = r.center();
    // The dial is a fifth of the shorter side, with four spokes at right angles reaching 1.4 times
    // its radius; in 44x44 that is 8.8 pixels and about 12.3 pixels.
    const double radius = std::min(r.width(), r.height()) / 5;
    p.setBrush(QColor(220, 180, 60));
    p.drawEllipse(c, radius, radius);
    for (int i = 0; i < 4; ++i) {
      const double a = i * M_PI / 2;
      p.drawLine(c, c + QPointF(std::cos(a) * radius * 1.4, std::sin(a) * radius * 1.4));
    }
  } else {
    const bool bad = kind == CertPicture::Bad;
    p.setPen(QPen(QColor(90, 80, 60), 2));
    p.setBrush(bad ? QColor(245, 225, 215) : QColor(250, 245, 225));
    p.drawRect(r);
    p.setPen(QPen(bad ? QColor(170, 90, 80) : QColor(120, 110, 90), 2));
    for (int i = 1; i <= 3; ++i) {
      const double y = r.top() + r.height() * i / 6.0;
      p.drawLine(QPointF(r.left() + 10, y), QPointF(r.right() - 10, y));
    }
    const QPointF seal(r.right() - r.width() / 4, r.bottom() - r.height() / 4);
    const double radius = std::min(r.width(), r.height()) / 7;
    p.setPen(Qt::NoPen);
    p.setBrush(bad ? QColor(120, 120, 120) : QColor(200, 40, 40));
    p.drawEllipse(seal, radius, radius);
    p.setBrush(bad ? QColor(100, 100, 100) : QColor(170, 30, 30));
    QPolygonF ribbon;
    ribbon << seal + QPointF(-radius / 2, radius / 2) << seal + QPointF(-radius, radius * 2.2)
           << seal + QPointF(0, radius * 1.6) << seal + QPointF(radius, radius * 2.2)
           << seal + QPointF(radius / 2, radius / 2);
    p.drawPolygon(ribbon);
    // The bad certificate is also struck through from corner to corner in red, over its grey seal.
    if (bad) {
      p.setPen(QPen(QColor(200, 30, 30), 4));
      p.drawLine(r.topLeft() + QPointF(6, 6), r.bottomRight() - QPointF(6, 6));
    }
  }
  // The painter must finish before Grey converts the pixmap to an image.
  p.end();
  return grey ? Grey(picture) : picture;
}

QPixmap StatusPicture(bool tick, int side) {
  QPixmap picture(side, side);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  // The line width is a sixth of the side, with round caps; a side of 24 pixels, for example,
  // gives 4-pixel strokes.
  p.setPen(QPen(tick ? QColor(30, 150, 50) : QColor(200, 30, 30), side / 6.0, Qt::SolidLine, Qt::RoundCap));
  if (tick) {
    QPainterPath path;
    path.moveTo(side * 0.15, side * 0.55);
    path.lineTo(side * 0.4, side * 0.8);
    path.lineTo(side * 0.85, side * 0.2);
    p.drawPath(path);
  } else {
    p.drawLine(QPointF(side * 0.2, side * 0.2), QPointF(side * 0.8, side * 0.8));
    p.drawLine(QPointF(side * 0.8, side * 0.2), QPointF(side * 0.2, side * 0.8));
  }
  return picture;
}

QPixmap LogoPicture(int side, double angle) {
  QPixmap picture(side, side);
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  // The horizontal scale is the cosine of the angle, so 60 degrees halves the width. The scale is
  // kept at 0.02 or more so that 90 degrees gives a sliver rather than a zero scale. Past 90
  // degrees the cosine is negative, and a darker gradient start marks the back side.
  const double turn = std::cos(angle * M_PI / 180.0);
  p.translate(side / 2.0, side / 2.0);
  p.scale(std::max(std::abs(turn), 0.02), 1.0);
  const double r = side * 0.45;
  QRadialGradient fill(QPointF(-r / 3, -r / 3), r * 1.5);
  fill.setColorAt(0, turn >= 0 ? QColor(90, 170, 235) : QColor(60, 110, 170));
  fill.setColorAt(1, QColor(20, 60, 120));
  p.setPen(QPen(QColor(15, 40, 80), 2));
  p.setBrush(fill);
  p.drawEllipse(QPointF(0, 0), r, r);
  // A "V" with an arrow: the node passing messages on.
  p.setPen(QPen(Qt::white, side / 12.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  QPainterPath v;
  v.moveTo(-r * 0.5, -r * 0.45);
  v.lineTo(0, r * 0.5);
  v.lineTo(r * 0.5, -r * 0.45);
  p.drawPath(v);
  return picture;
}

}  // namespace velora::gui
