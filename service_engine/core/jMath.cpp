/*
 * Holds the out-of-line vector and matrix maths: normalising, inverting, building transforms and
 * projections, and converting coordinates and angles. A default matrix starts as the identity, so
 * most builders write only the elements that differ, while the rotation builders start from zeros
 * and fill in flat storage order, one column after another. Functions take values and return new
 * ones, with no shared state.
 */
#include "core/jMath.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace nv {

vec3<float> normalize(vec3<float> const& v)
{
    float length = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    // (3, 0, 4) has length 5 and gives (0.6, 0, 0.8). A NaN component makes this comparison false,
    // so it also yields the zero vector.
    if (length > 0.0f)
        return vec3<float>(v.x / length, v.y / length, v.z / length);
    return vec3<float>(0.0f);
}

// Gauss-Jordan with scaled partial pivoting on [m | I].
template <typename T, MatrixMultiplicationOrder Order>
matrix4<T, Order> inverse(matrix4<T, Order> const& m)
{
    const matrix4<T, Order> identity;
    T rows[4][8];
    T scale[4];
    for (int i = 0; i < 4; ++i) {
        // Holds the largest magnitude in the row, used to judge pivots relative to their own row.
        // A row of zeros means the matrix is singular, and returning early also avoids dividing by
        // a zero scale.
        scale[i] = T(0);
        for (int j = 0; j < 4; ++j) {
            rows[i][j] = m(i, j);
            rows[i][4 + j] = identity(i, j);
            scale[i] = std::max(scale[i], std::abs(m(i, j)));
        }
        if (scale[i] == T(0))
            return identity;
    }

    for (int i = 0; i < 4; ++i) {
        int pivot = i;
        // Dividing by the scale stops a row from winning just because its numbers are large: 2 in
        // a row whose largest entry is 1000 scores 0.002 and loses to 1 in a row of ones.
        T best = std::abs(rows[i][i]) / scale[i];
        for (int p = i + 1; p < 4; ++p) {
            T candidate = std::abs(rows[p][i]) / scale[p];
            if (candidate > best) {
                best = candidate;
                pivot = p;
            }
        }
        if (pivot != i) {
            // The scales move with their rows, or later columns would weigh a row by another row's
            // size.
            std::swap(rows[i], rows[pivot]);
            std::swap(scale[i], scale[pivot]);
        }
        // A zero pivot in any column means the matrix is singular; dividing by it would
        // fill the result with NaN.
        if (rows[i][i] == T(0))
            return identity;
        // Clears the column below the pivot. That entry is set to zero directly, so the inner loop
        // can start one column further right and leave no rounding residue.
        for (int j = i + 1; j < 4; ++j) {
            T f = rows[j][i] / rows[i][i];
            rows[j][i] = T(0);
            for (int k = i + 1; k < 8; ++k)
                rows[j][k] -= f * rows[i][k];
        }
    }

    // Clears the entries above each pivot, from the bottom row up, so the row being subtracted is
    // already finished. The factor is taken before the loop because the loop overwrites the entry
    // it came from.
    for (int i = 3; i >= 1; --i)
        for (int j = i - 1; j >= 0; --j) {
            T f = rows[j][i] / rows[i][i];
            for (int k = j + 1; k < 8; ++k)
                rows[j][k] -= f * rows[i][k];
        }

    // The left half is diagonal by now but not yet ones, so each right-half row is divided by its
    // pivot: a pivot of 2 halves that row.
    matrix4<T, Order> result;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            result(i, j) = rows[i][4 + j] / rows[i][i];
    return result;
}

// The template's body is visible only here, so a further element type needs its own instantiation
// line.
template matrix4f inverse(matrix4f const&);

} // namespace nv

nv::matrix4f MatrixIdentity()
{
    return nv::matrix4f();
}

nv::matrix4f MatrixTranslate(float x, float y, float z)
{
    nv::matrix4f m;
    // The offset goes in the last column, elements 12 to 14 in storage, because vectors are
    // multiplied on the right.
    m(0, 3) = x;
    m(1, 3) = y;
    m(2, 3) = z;
    return m;
}

nv::matrix4f MatrixScale(float x, float y, float z)
{
    nv::matrix4f m;
    m(0, 0) = x;
    m(1, 1) = y;
    m(2, 2) = z;
    m(3, 3) = 1.0f;
    return m;
}

nv::matrix4f MatrixLookAt(nv::vec3<float> const& eye, nv::vec3<float> const& target, nv::vec3<float> const& up)
{
    const nv::vec3<float> z = nv::normalize(target - eye);
    // Up need not be perpendicular to the view direction, so this product must be normalised; y is
    // then unit length already. If up is parallel to the view, x and y both become zero and the
    // matrix is singular.
    const nv::vec3<float> x = nv::normalize(nv::cross(up, z));
    const nv::vec3<float> y = nv::cross(z, x);
    nv::matrix4f m;
    const nv::vec3<float>* axes[3] = {&x, &y, &z};
    for (int row = 0; row < 3; ++row) {
        m(row, 0) = axes[row]->x;
        m(row, 1) = axes[row]->y;
        m(row, 2) = axes[row]->z;
        // Moves the eye to the origin: with the eye at (0, 0, -5) looking at the origin, the z row
        // gets +5 and the eye maps to z = 0.
        m(row, 3) = -nv::dot(*axes[row], eye);
    }
    return m;
}

nv::matrix4f MatrixPerspectiveFov(float fov, float aspect, float near_plane, float far_plane)
{
    // The cotangent of half the angle: a 90 degree field of view gives 1. An angle of 0 divides by
    // zero.
    const float k = std::cos(fov / 2.0f) / std::sin(fov / 2.0f);
    // Clip z comes out as depth * (z - near). With planes at 1 and 101, depth is 1.01, so z = 1
    // gives 0 and z = 101 gives 101.
    const float depth = far_plane / (far_plane - near_plane);
    nv::matrix4f m;
    m(0, 0) = aspect * k;
    m(1, 1) = k;
    m(2, 2) = depth;
    m(2, 3) = -depth * near_plane;
    m(3, 2) = 1.0f;
    return m;
}

nv::matrix4f MatrixOrtho(float width, float height, float near_plane, float far_plane)
{
    nv::matrix4f m;
    m(0, 0) = 2.0f / width;
    m(1, 1) = 2.0f / height;
    // Maps depth to 0..1: with planes at 1 and 5 the scale is 0.25 and the offset -0.25, so z = 5
    // gives 1. Equal planes divide by zero.
    m(2, 2) = 1.0f / (far_plane - near_plane);
    m(2, 3) = near_plane / (near_plane - far_plane);
    m(3, 3) = 1.0f;
    return m;
}

// Equals yaw about y times pitch about x times roll about z, so a column vector is rolled first,
// then pitched, then yawed.
nv::matrix4f MatrixYawPitchRoll(float yaw, float pitch, float roll)
{
    const float cy = std::cos(yaw), sy = std::sin(yaw);
    const float cp = std::cos(pitch), sp = std::sin(pitch);
    const float cr = std::cos(roll), sr = std::sin(roll);
    nv::matrix4f m(0.0f);
    m[0] = cr * cy + sr * sp * sy;
    m[1] = sr * cp;
    m[2] = sr * sp * cy - cr * sy;
    m[4] = cr * sp * sy - sr * cy;
    m[5] = cr * cp;
    m[6] = sr * sy + cr * sp * cy;
    m[8] = cp * sy;
    m[9] = -sp;
    m[10] = cp * cy;
    m[15] = 1.0f;
    return m;
}

nv::matrix4f CreateFromAxisAngle(nv::vec3<float> axis, float angle)
{
    const float x = axis.x, y = axis.y, z = axis.z;
    const float sa = std::sin(angle), ca = std::cos(angle);
    nv::matrix4f m(0.0f);
    // This is a pure rotation only for a unit axis. With (0, 0, 1) and 90 degrees, m[0] is 0 and
    // m[1] is 1, turning x into y; with (0, 0, 2), m[10] would be 4 instead of 1.
    m[0] = x * x + ca * (1.0f - x * x);
    m[1] = x * y * (1.0f - ca) + sa * z;
    m[2] = x * z * (1.0f - ca) - sa * y;
    m[4] = x * y * (1.0f - ca) - sa * z;
    m[5] = y * y + ca * (1.0f - y * y);
    m[6] = y * z * (1.0f - ca) + sa * x;
    m[8] = x * z * (1.0f - ca) + sa * y;
    m[9] = y * z * (1.0f - ca) - sa * x;
    m[10] = z * z + ca * (1.0f - z * z);
    m[15] = 1.0f;
    return m;
}

nv::matrix4f MatrixTranspose(nv::matrix4f const& m)
{
    return nv::transpose(m);
}

nv::matrix4f MatrixInverse(nv::matrix4f const& m)
{
    return nv::inverse(m);
}

// The order of the points sets the direction: (1,0,0), (0,0,0), (0,1,0) gives (0,0,-1), and
// swapping the first and last flips it. Points on one line give the zero vector.
nv::vec3<float> FaceNormal(nv::vec3<float> const& p, nv::vec3<float> const& q, nv::vec3<float> const& r)
{
    return nv::normalize(nv::cross(r - q, p - q));
}

float Distance(nv::vec3<float> const& a, nv::vec3<float> const& b)
{
    const float dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

float Distance(nv::vec4<float> const& a, nv::vec4<float> const& b)
{
    return Distance(nv::vec3<float>(a.x, a.y, a.z), nv::vec3<float>(b.x, b.y, b.z));
}

nv::vec2<float> ConvertScreenCoordsToNDC(float x, float y, int width, int height)
{
    // At 800 by 600, pixel (0, 0) maps to (-1, 1) and (400, 300) to (0, 0). Both sizes must be
    // nonzero.
    return nv::vec2<float>(x / (width * 0.5f) - 1.0f, 1.0f - y / (height * 0.5f));
}

nv::vec3<float> GetEulerAnglesFromMatrix(nv::matrix4f const& m)
{
    constexpr double pi = 3.141592653589793;
    constexpr double to_degrees = 180.0 / pi;
    // Rounding can push a sine slightly past 1, and asin would then return NaN.
    const double s = std::clamp(static_cast<double>(m[8]), -1.0, 1.0);
    const double pitch = std::asin(s);
    const double cp = std::cos(pitch);
    const bool all_near_zero = Approximately(0.0f, m[10], 1e-9f) && Approximately(0.0f, m[6], 1e-9f) &&
                               Approximately(0.0f, m[0], 1e-9f) && Approximately(0.0f, m[1], 1e-9f);
    double x_angle = 0.0, z_angle = 0.0;
    // Near a pitch of 90 degrees either way, the terms used for x and z shrink towards zero and
    // their angles become noise. The other branch leaves x at 0 and puts the remaining turn into
    // z.
    if (cp > 1e-5 && !all_near_zero) {
        x_angle = std::atan2(-m[6] / cp, m[10] / cp) * to_degrees;
        z_angle = std::atan2(-m[1] / cp, m[0] / cp) * to_degrees;
    } else {
        z_angle = std::atan2(static_cast<double>(m[4]), static_cast<double>(m[5])) * to_degrees;
    }
    return nv::vec3<float>(static_cast<float>(x_angle), static_cast<float>(pitch * to_degrees),
                           static_cast<float>(z_angle));
}

bool Approximately(float a, float b, float tolerance)
{
    if (std::isnan(a) || std::isnan(b))
        return false;
    // Two equal infinities also give false, because their difference is NaN.
    return std::fabs(a - b) < tolerance;
}
