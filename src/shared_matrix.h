// SharedMatrix: the engine's matrices, whose storage the Python views share.
#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>

// The storage of the matrices. A large block (a cloud of many particles, a
// per-cell array of a large map) is a mapping of its own, backed by huge
// pages (see advise_large_pages), and grows by moving its pages, never by
// copying them: through malloc, a block below the allocator's mmap threshold
// (which rises as large blocks are freed) lives in the heap, where growing it
// copies it and leaves the old copy resident. nullptr when out of memory.
void* allocate_matrix_block(std::size_t bytes);
// The block grown or shrunk to `new_bytes`, its first min(old, new) bytes
// kept; nullptr, and the block untouched, when out of memory.
void* resize_matrix_block(void* block, std::size_t old_bytes, std::size_t new_bytes);
void free_matrix_block(void* block, std::size_t bytes);

// A dense column-major matrix whose storage block is reference counted.
//
// The Python layer hands out numpy views over these members. When the engine
// needs a differently sized matrix while such a view exists, it moves to a new
// block and the view keeps the old one alive; while nobody else holds the
// block it is reused or grown in place. Columns can be appended with capacity
// kept ahead of the size, so a growing particle cloud costs amortised O(1)
// per particle.
template <typename Scalar>
class SharedMatrix {
public:
    using Index = Eigen::Index;
    using Matrix = Eigen::Matrix<Scalar, Eigen::Dynamic, Eigen::Dynamic>;
    using View = Eigen::Map<Matrix>;
    using ConstView = Eigen::Map<const Matrix>;

    SharedMatrix() : block_(std::make_shared<Block>(1)), data_(block_->data) {}
    SharedMatrix(const SharedMatrix&) = delete;
    SharedMatrix& operator=(const SharedMatrix&) = delete;

    Index rows() const { return rows_; }
    Index cols() const { return cols_; }
    Index size() const { return rows_ * cols_; }
    Scalar* data() { return data_; }
    const Scalar* data() const { return data_; }

    Scalar& operator()(Index r, Index c) { return data_[r + c * rows_]; }
    Scalar operator()(Index r, Index c) const { return data_[r + c * rows_]; }
    Scalar& operator()(Index i) { return data_[i]; }
    Scalar operator()(Index i) const { return data_[i]; }

    View view() { return View(data_, rows_, cols_); }
    ConstView view() const { return ConstView(data_, rows_, cols_); }
    Matrix matrix() const { return view(); }

    // The storage block, for readers that must keep it alive.
    std::shared_ptr<const void> block() const { return block_; }
    // Whether anything beside the matrix (a view) holds its block.
    bool viewed() const { return block_.use_count() != 1; }

    // rows x cols of zeros.
    void set_zero(Index rows, Index cols) {
        reshape(rows, cols);
        std::fill_n(data_, size(), Scalar(0));
    }

    // rows x cols of unspecified values, for a caller that writes them all.
    void reshape(Index rows, Index cols) {
        const Index needed = checked_size(rows, cols);
        if (block_.use_count() != 1 || needed > block_->capacity) replace(needed, false);
        rows_ = rows;
        cols_ = cols;
    }

    template <typename Derived>
    void assign(const Eigen::DenseBase<Derived>& m) {
        reshape(m.rows(), m.cols());
        view() = m.template cast<Scalar>();
    }

    // Reads `other`'s block, as it is, from now on: for a matrix that no
    // one writes any more (the coordinate grids simulators share), so that
    // readers of either hold the one block.
    void share(const SharedMatrix& other) {
        block_ = other.block_;
        data_ = block_->data;
        rows_ = other.rows_;
        cols_ = other.cols_;
    }

    // Makes room for at least `cols` columns, keeping the contents.
    void reserve_cols(Index cols) {
        const Index needed = checked_size(rows_, cols);
        if (needed > block_->capacity) replace(needed, true);
    }

    // Appends one column of a two-row matrix; the capacity grows by half
    // each time it runs out.
    void push_back(Scalar first, Scalar second) {
        if (rows_ * (cols_ + 1) > block_->capacity) reserve_cols(cols_ + 1 + cols_ / 2 + 8);
        Scalar* column = data_ + rows_ * cols_;
        column[0] = first;
        column[1] = second;
        ++cols_;
    }

    // Drops the columns from `cols` on, keeping the block.
    void truncate_cols(Index cols) { cols_ = cols; }

private:
    struct Block {
        explicit Block(Index elements)
            : data(static_cast<Scalar*>(allocate_matrix_block(bytes(elements)))),
              capacity(elements) {
            if (data == nullptr) throw std::bad_alloc();
        }
        ~Block() { free_matrix_block(data, bytes(capacity)); }
        Block(const Block&) = delete;
        Block& operator=(const Block&) = delete;
        static std::size_t bytes(Index elements) {
            return static_cast<std::size_t>(std::max<Index>(elements, 1)) * sizeof(Scalar);
        }
        Scalar* data;
        Index capacity;
    };

    static Index checked_size(Index rows, Index cols) {
        if (rows < 0 || cols < 0) throw std::bad_alloc();
        if (rows != 0 && cols > PTRDIFF_MAX / static_cast<Index>(sizeof(Scalar)) / rows) {
            throw std::bad_alloc();
        }
        return rows * cols;
    }

    // Moves to room for `elements`. A block nobody else holds is resized in
    // place (a large one by moving its pages, not its contents); one that a
    // reader still holds is left to it, and the contents are copied over when
    // `keep` asks for it.
    void replace(Index elements, bool keep) {
        if (block_.use_count() == 1) {
            const std::size_t old_bytes = Block::bytes(block_->capacity);
            void* grown = keep
                              ? resize_matrix_block(block_->data, old_bytes, Block::bytes(elements))
                              : allocate_matrix_block(Block::bytes(elements));
            // On failure the old block is still whole and still ours.
            if (grown == nullptr) throw std::bad_alloc();
            if (!keep) free_matrix_block(block_->data, old_bytes);
            block_->data = static_cast<Scalar*>(grown);
            block_->capacity = elements;
        } else {
            auto fresh = std::make_shared<Block>(elements);
            if (keep) std::copy_n(data_, size(), fresh->data);
            block_ = std::move(fresh);
        }
        data_ = block_->data;
    }

    std::shared_ptr<Block> block_;
    Scalar* data_;
    Index rows_ = 0;
    Index cols_ = 0;
};
