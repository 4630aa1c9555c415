.pragma library

// The first item or handler of that name in the tree, or null.
function findNamed(item, name) {
    if (!item) {
        return null
    }
    if (item.objectName === name) {
        return item
    }
    // data holds the handlers beside the child items.
    const children = item.data !== undefined ? item.data : (item.children !== undefined ? item.children : [])
    for (let i = 0; i < children.length; ++i) {
        const found = findNamed(children[i], name)
        if (found) {
            return found
        }
    }
    return null
}
