#pragma once
// Small fixed-size vectors and a 4x4 matrix for the renderer's transforms. Plain values: no
// heap, no shared state, safe on any thread.
//
// Matrices are column-major (row i, column j at index 4j + i) and are uploaded to OpenGL as
// they are, transpose off. Transforms act on column vectors: M maps v to M·v. View and
// projection helpers are left-handed; angles in are radians.
#include <cstddef>
#include <type_traits>

namespace nv {

template <typename T>
struct vec2 {
    T x{}, y{};
    vec2() = default;
    explicit vec2(T const& v) : x(v), y(v) {}
    vec2(T x_, T y_) : x(x_), y(y_) {}
    static constexpr std::size_t size() { return 2; }
};

template <typename T>
struct vec3 {
    T x{}, y{}, z{};
    vec3() = default;
    explicit vec3(T const& v) : x(v), y(v), z(v) {}
    vec3(T x_, T y_, T z_) : x(x_), y(y_), z(z_) {}
    static constexpr std::size_t size() { return 3; }
};

template <typename T>
struct vec4 {
    T x{}, y{}, z{}, w{};
    vec4() = default;
    explicit vec4(T const& v) : x(v), y(v), z(v), w(v) {}
    vec4(T x_, T y_, T z_, T w_) : x(x_), y(y_), z(z_), w(w_) {}
    vec4(vec2<T> const& xy, T z_, T w_) : x(xy.x), y(xy.y), z(z_), w(w_) {}
    static constexpr std::size_t size() { return 4; }
};

template <typename T>
vec3<T>& operator-=(vec3<T>& a, vec3<T> const& b)
{
    a.x -= b.x;
    a.y -= b.y;
    a.z -= b.z;
    return a;
}

template <typename T>
vec3<T> operator-(vec3<T> a, vec3<T> const& b)
{
    return a -= b;
}

// The scalar is not deduced, so v * 2 works on a float vector.
template <typename T>
vec3<T>& operator*=(vec3<T>& v, std::type_identity_t<T> s)
{
    v.x *= s;
    v.y *= s;
    v.z *= s;
    return v;
}

template <typename T>
vec3<T> operator*(vec3<T> v, std::type_identity_t<T> s)
{
    return v *= s;
}

// Dividing by zero leaves the vector as it was rather than filling it with inf/NaN.
template <typename T>
vec3<T>& operator/=(vec3<T>& v, std::type_identity_t<T> s)
{
    if (s == T(0))
        return v;
    v.x /= s;
    v.y /= s;
    v.z /= s;
    return v;
}

template <typename T>
vec3<T> operator/(vec3<T> v, std::type_identity_t<T> s)
{
    return v /= s;
}

template <typename T>
T dot(vec3<T> const& a, vec3<T> const& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

template <typename T>
vec3<T> cross(vec3<T> const& a, vec3<T> const& b)
{
    return vec3<T>(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
}

// The zero vector normalises to itself.
vec3<float> normalize(vec3<float> const& v);

enum class MatrixMultiplicationOrder : int {
    // a *= b gives a·b, a * b gives b·a (see operator* below).
    ColumnVectors = 0,
};

template <typename T, MatrixMultiplicationOrder Order>
class matrix4 {
public:
    matrix4() { make_identity(); }
    explicit matrix4(T value) { set_value(value); }

    void make_identity()
    {
        for (int k = 0; k < 16; ++k)
            _array[k] = (k % 5 == 0) ? T(1) : T(0);
    }

    void set_value(T value)
    {
        for (T& e : _array)
            e = value;
    }

    // i is the row, j the column; both must lie in 0..3 (unchecked).
    T& element(int i, int j) { return _array[4 * j + i]; }
    T const& element(int i, int j) const { return _array[4 * j + i]; }
    T& operator()(int i, int j) { return element(i, j); }
    T const& operator()(int i, int j) const { return element(i, j); }

    // Storage order, for direct upload.
    operator T*() { return _array; }
    operator T const*() const { return _array; }

    // this becomes this·m.
    matrix4& operator*=(matrix4 const& m)
    {
        matrix4 old = *this;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j) {
                T sum = T(0);
                for (int k = 0; k < 4; ++k)
                    sum += old(i, k) * m(k, j);
                element(i, j) = sum;
            }
        return *this;
    }

    T _array[16];
};

// b·a: with column vectors a is applied first, so world * view * proj = proj·view·world.
template <typename T, MatrixMultiplicationOrder Order>
matrix4<T, Order> operator*(matrix4<T, Order> const& a, matrix4<T, Order> const& b)
{
    matrix4<T, Order> r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            T sum = T(0);
            for (int k = 0; k < 4; ++k)
                sum += b(i, k) * a(k, j);
            r(i, j) = sum;
        }
    return r;
}

template <typename T, MatrixMultiplicationOrder Order>
matrix4<T, Order> transpose(matrix4<T, Order> const& m)
{
    matrix4<T, Order> r;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            r(i, j) = m(j, i);
    return r;
}

// The inverse, or the identity when m is singular. Instantiated for float in jMath.cpp.
template <typename T, MatrixMultiplicationOrder Order>
matrix4<T, Order> inverse(matrix4<T, Order> const& m);

using matrix4f = matrix4<float, MatrixMultiplicationOrder::ColumnVectors>;

} // namespace nv

nv::matrix4f MatrixIdentity();
nv::matrix4f MatrixTranslate(float x, float y, float z);
nv::matrix4f MatrixScale(float x, float y, float z);
nv::matrix4f MatrixLookAt(nv::vec3<float> const& eye, nv::vec3<float> const& target, nv::vec3<float> const& up);
// `aspect` scales x only. m15 stays 1, so a point's clip w is z + 1: shaders depend on that.
nv::matrix4f MatrixPerspectiveFov(float fov, float aspect, float near_plane, float far_plane);
nv::matrix4f MatrixOrtho(float width, float height, float near_plane, float far_plane);
nv::matrix4f MatrixYawPitchRoll(float yaw, float pitch, float roll);
// The axis is used as given, not normalised.
nv::matrix4f CreateFromAxisAngle(nv::vec3<float> axis, float angle);
nv::matrix4f MatrixTranspose(nv::matrix4f const& m);
nv::matrix4f MatrixInverse(nv::matrix4f const& m);

nv::vec3<float> FaceNormal(nv::vec3<float> const& p, nv::vec3<float> const& q, nv::vec3<float> const& r);
float Distance(nv::vec3<float> const& a, nv::vec3<float> const& b);
// w takes no part.
float Distance(nv::vec4<float> const& a, nv::vec4<float> const& b);
// Top-left pixel origin, y down -> -1..1 with y up.
nv::vec2<float> ConvertScreenCoordsToNDC(float x, float y, int width, int height);
// Degrees (x, y, z).
nv::vec3<float> GetEulerAnglesFromMatrix(nv::matrix4f const& m);
// Strictly |a - b| < tolerance; false when either is NaN.
bool Approximately(float a, float b, float tolerance);
