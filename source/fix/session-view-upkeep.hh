// SessionImpl: the view geometry's upkeep that the state table runs
// (included by session-impl.hh). The canvas's geometry fills these in;
// until then the matrices stay as they are. GUI thread.
#pragma once

namespace tulk::fix {

template <class Adapter, class GL>
void SessionImpl<Adapter, GL>::updateInsetCenter() {}

template <class Adapter, class GL>
template <unsigned View>
void SessionImpl<Adapter, GL>::updateMVPMatrices() {}

template <class Adapter, class GL>
template <unsigned View>
void SessionImpl<Adapter, GL>::updateZoomMinMax() {}

template <class Adapter, class GL>
template <unsigned View>
void SessionImpl<Adapter, GL>::updateCubeMatrix() {}

}  // namespace tulk::fix
