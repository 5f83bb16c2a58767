// The current matrix of the selected mode. Element order as OpenVG's, column by column:
// m[0]=sx m[1]=shy m[2]=w0 | m[3]=shx m[4]=sy m[5]=w1 | m[6]=tx m[7]=ty m[8]=w2, so that
// x' = sx*x + shx*y + tx and y' = shy*x + sy*y + ty. Every matrix is kept affine (last row
// 0, 0, 1): the projective image matrix is not part of this subset.
#include "vg/internal.h"

namespace {

VGfloat* current_matrix() {
  vgi::Context* ctx = vgi::current();
  if (ctx == nullptr) return nullptr;
  return ctx->matrices[ctx->matrix_mode - VG_MATRIX_PATH_USER_TO_SURFACE];
}

void force_affine(VGfloat m[9]) {
  m[2] = 0.0f;
  m[5] = 0.0f;
  m[8] = 1.0f;
}

}  // namespace

void vgLoadIdentity() {
  VGfloat* m = current_matrix();
  if (m != nullptr) vgi::matrix_identity(m);
}

void vgLoadMatrix(const VGfloat* values) {
  VGfloat* m = current_matrix();
  if (m == nullptr) return;
  if (values == nullptr) return vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
  for (int k = 0; k < 9; ++k) m[k] = values[k];
  force_affine(m);
}

void vgGetMatrix(VGfloat* values) {
  const VGfloat* m = current_matrix();
  if (m == nullptr) return;
  if (values == nullptr) return vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
  for (int k = 0; k < 9; ++k) values[k] = m[k];
}

// current = current * values: the new matrix applies first to user coordinates.
void vgMultMatrix(const VGfloat* values) {
  VGfloat* m = current_matrix();
  if (m == nullptr) return;
  if (values == nullptr) return vgi::set_error(VG_ILLEGAL_ARGUMENT_ERROR);
  VGfloat b[9];
  for (int k = 0; k < 9; ++k) b[k] = values[k];
  force_affine(b);
  const VGfloat r[9] = {
      m[0] * b[0] + m[3] * b[1], m[1] * b[0] + m[4] * b[1], 0.0f,
      m[0] * b[3] + m[3] * b[4], m[1] * b[3] + m[4] * b[4], 0.0f,
      m[0] * b[6] + m[3] * b[7] + m[6], m[1] * b[6] + m[4] * b[7] + m[7], 1.0f,
  };
  for (int k = 0; k < 9; ++k) m[k] = r[k];
}

void vgTranslate(VGfloat tx, VGfloat ty) {
  const VGfloat t[9] = {1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, tx, ty, 1.0f};
  vgMultMatrix(t);
}

void vgScale(VGfloat sx, VGfloat sy) {
  const VGfloat s[9] = {sx, 0.0f, 0.0f, 0.0f, sy, 0.0f, 0.0f, 0.0f, 1.0f};
  vgMultMatrix(s);
}
